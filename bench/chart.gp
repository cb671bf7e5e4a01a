# One horizontal bar per workload: the figure divided by its target, so that 1 (the line) meets it.
# Called by report.py with out, data and title set.
set terminal svg size 900,480 dynamic font "sans,11" background "white"
set output out
set title title
set style fill solid 0.8 border -1
set xlabel "figure ÷ target (1 or more meets the target)"
set xrange [0:*]
set yrange [-0.7:*] reverse
set ytics scale 0
unset key
set grid xtics
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 dt 2 lc rgb "#c0392b"
set lmargin 48
plot data using (0.5*$2):1:(0.5*$2):(0.4):($2 >= 1 ? 0x2e7d32 : 0xc62828):ytic(3) \
     with boxxyerror lc rgb variable
