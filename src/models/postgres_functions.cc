#include "models/postgres_functions.h"

namespace stashly {

// Each form of ParseDbTime is one anchored regular expression, whose captures are checked and
// added up as integers: days from the civil date (no time-zone lookup), then seconds, then
// nanoseconds. The fraction is read as digits, never through timestamptz, which keeps only
// microseconds. The two forms cannot both match a text (the written forms hold at most one space,
// the long form at least three), so the common written form is tried first. [0-9] rather than \d,
// which may take other scripts' digits.
std::string_view PostgresInstantNsFunction() {
  return R"sql(
CREATE OR REPLACE FUNCTION instant_ns(t text) RETURNS bigint
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $fn$
DECLARE
  s text := t;
  m text[];
  cut int;
  y int;
  mo int;
  d int;
  hh int := 0;
  mi int := 0;
  ss int := 0;
  nanos int := 0;
  off_sign int := 1;
  off_h int := 0;
  off_m int := 0;
  last_day int;
  era int;
  yoe int;
  doe int;
  secs bigint;
  total numeric;
BEGIN
  -- "2024-05-01 09:03:07.123+08:00" and its shorter forms, after one trailing "Z" goes.
  IF right(s, 1) = 'Z' THEN
    s := left(s, -1);
  END IF;
  m := regexp_match(s, '^([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[ T]([0-9]{1,2}):([0-9]{2})'
                       '(?::([0-9]{2})(?:[.,]([0-9]+))?(?:([+-])([0-9]{2}):([0-9]{2}))?)?)?$');
  IF m IS NULL THEN
    -- "2024-05-01 09:03:07.123 +0800 CST m=+0.000123": cut at "m=", then trimmed.
    s := t;
    cut := strpos(s, 'm=');
    IF cut > 0 THEN
      s := left(s, cut - 1);
    END IF;
    s := btrim(s, E' \t\n\f\r' || chr(11));
    m := regexp_match(s, '^([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{1,2}):([0-9]{2}):([0-9]{2})'
                         '(?:[.,]([0-9]+))? ([+-])([0-9]{2})([0-9]{2}) '
                         '(?:[A-Za-z]{3,5}(?:[+-][0-9]{1,4})?|[+-](?:[0-9]{2}|[0-9]{4}))$');
    IF m IS NULL THEN
      RETURN NULL;
    END IF;
  END IF;

  y := m[1]::int;
  mo := m[2]::int;
  d := m[3]::int;
  IF m[4] IS NOT NULL THEN
    hh := m[4]::int;
    mi := m[5]::int;
  END IF;
  IF m[6] IS NOT NULL THEN
    ss := m[6]::int;
  END IF;
  IF m[7] IS NOT NULL THEN
    -- Digits past the ninth are dropped.
    nanos := rpad(left(m[7], 9), 9, '0')::int;
  END IF;
  IF m[8] IS NOT NULL THEN
    off_h := m[9]::int;
    off_m := m[10]::int;
    IF off_h > 23 OR off_m > 59 THEN
      RETURN NULL;
    END IF;
    IF m[8] = '-' THEN
      off_sign := -1;
    END IF;
  END IF;

  IF mo < 1 OR mo > 12 OR d < 1 OR hh > 23 OR mi > 59 OR ss > 59 THEN
    RETURN NULL;
  END IF;
  last_day := CASE
                WHEN mo = 2 THEN
                  CASE WHEN (y % 4 = 0 AND y % 100 <> 0) OR y % 400 = 0 THEN 29 ELSE 28 END
                WHEN mo IN (4, 6, 9, 11) THEN 30
                ELSE 31
              END;
  IF d > last_day THEN
    RETURN NULL;
  END IF;

  -- Days since 1970-01-01 of the proleptic Gregorian date, in eras of 400 years that start on
  -- March 1st.
  IF mo <= 2 THEN
    y := y - 1;
  END IF;
  era := CASE WHEN y >= 0 THEN y ELSE y - 399 END / 400;
  yoe := y - era * 400;
  doe := yoe * 365 + yoe / 4 - yoe / 100
         + (153 * (mo + CASE WHEN mo > 2 THEN -3 ELSE 9 END) + 2) / 5 + d - 1;
  secs := (era * 146097 + doe - 719468)::bigint * 86400 + hh * 3600 + mi * 60 + ss
          - off_sign * (off_h * 3600 + off_m * 60);

  IF secs BETWEEN -9223372036 AND 9223372035 THEN
    RETURN secs * 1000000000 + nanos;
  END IF;
  -- Near or past the ends of bigint.
  total := secs::numeric * 1000000000 + nanos;
  IF total < -9223372036854775808 OR total > 9223372036854775807 THEN
    RETURN NULL;
  END IF;
  RETURN total::bigint;
END
$fn$
)sql";
}

}  // namespace stashly
