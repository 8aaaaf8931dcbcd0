// The page of one widget, opened from a dashboard. The widget id is the last part of the path;
// the dashboard tab's script fills it in when it is there.
(function () {
  var id = location.pathname.split('/').filter(Boolean).pop() || '';
  var main = document.getElementById('zoom');
  if (window.LumoraZoom && typeof window.LumoraZoom.render === 'function') {
    window.LumoraZoom.render(main, id);
  } else {
    main.textContent = '';
    var card = document.createElement('div');
    card.className = 'card';
    var p = document.createElement('p');
    p.className = 'muted';
    p.textContent = 'Widget ' + id;
    card.appendChild(p);
    main.appendChild(card);
  }
})();
