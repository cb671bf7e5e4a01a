document.getElementById('app').textContent = 'Stashly 2023'
