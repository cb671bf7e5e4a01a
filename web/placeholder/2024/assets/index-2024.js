document.getElementById('app').textContent = 'Stashly 2024'
