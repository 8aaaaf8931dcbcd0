// What the data tabs share: the route prefix, time display in the user's local time, loading /
// empty / error states, pagers, tables, badges, a confirm dialog and the live feed's messages.
// Every device-supplied text goes into the page as text (Lumora.el), never as HTML.
(function () {
  'use strict';
  var L = window.Lumora;
  var D = L.data = {};
  D.P = '/zizoz/api/v1/';

  // The routes give epoch milliseconds (clients, messages, dashboards, widgets) or the engine's
  // epoch seconds (errors, the live feed).
  D.ms = function (v) { return D.time(v, 'ms'); };
  D.sec = function (v) { return D.time(v, 's'); };
  D.time = function (v, unit) {
    var n = Number(v);
    if (!isFinite(n) || n <= 0) return '';
    return L.formatTime(unit === 's' ? n * 1000 : n);
  };

  // A placeholder in `box`: kind 'loading', 'empty' or 'error'.
  D.state = function (box, kind, text) {
    box.textContent = '';
    box.appendChild(L.el('div', { class: 'state ' + kind, role: kind === 'error' ? 'alert' : 'status',
      text: text || (kind === 'loading' ? 'Loading…' : '') }));
  };
  D.failText = function (e) {
    return 'The server could not answer: ' + (e && e.message ? e.message : 'unknown failure') + '.';
  };

  D.cell = function (text, cls) {
    text = text === null || text === undefined ? '' : String(text);
    return L.el('td', { class: cls || '', title: text, text: text });
  };

  // A table with a header row; rows are set with set(list of <tr>).
  D.table = function (headers, cls) {
    var tbody = L.el('tbody');
    var wrap = L.el('div', { class: 'table-wrap' }, [L.el('table', { class: 'table ' + (cls || '') }, [
      L.el('thead', {}, [L.el('tr', {}, headers.map(function (h) { return L.el('th', { text: h }); }))]),
      tbody
    ])]);
    return { el: wrap, tbody: tbody, set: function (rows) {
      tbody.textContent = '';
      rows.forEach(function (r) { tbody.appendChild(r); });
    } };
  };

  // Previous / next with "Page n of m"; onPage(n) is called with the new page.
  D.pager = function (onPage, idPrefix) {
    var page = 1, pages = 0;
    var info = L.el('span', { class: 'muted small', id: idPrefix ? idPrefix + '-pageinfo' : null });
    var prev = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Previous', id: idPrefix ? idPrefix + '-prev' : null });
    var next = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Next', id: idPrefix ? idPrefix + '-next' : null });
    var el = L.el('div', { class: 'pager' }, [info, prev, next]);
    prev.addEventListener('click', function () { if (page > 1) onPage(page - 1); });
    next.addEventListener('click', function () { if (page < pages) onPage(page + 1); });
    function set(p, n) {
      page = p; pages = Number(n) || 0;
      info.textContent = pages ? 'Page ' + page + ' of ' + pages : '';
      prev.disabled = page <= 1;
      next.disabled = page >= pages;
      el.hidden = pages <= 1;
    }
    set(1, 0);
    return { el: el, set: set };
  };

  // Client-id patterns of a credential, as the routes take them: comma-separated, each without
  // blanks. Returns the text to show when one is wrong (naming it), or '' when all are fine.
  D.clientIdsProblem = function (text) {
    var items = String(text).split(',').map(function (s) { return s.trim(); }).filter(Boolean);
    if (!items.length) return 'Client ids: give at least one client id, or * for any.';
    var bad = items.filter(function (s) { return /\s/.test(s); })[0];
    if (bad !== undefined)
      return 'Client ids: "' + bad + '" has a blank inside, and a client id has none. Separate client ids with commas.';
    return '';
  };

  D.connectBadge = function (state) {
    var on = Number(state) === 2;
    return L.el('span', { class: 'badge ' + (on ? 'badge-ok' : 'badge-off'), text: on ? 'Connected' : 'Disconnected' });
  };

  D.msg = function (el, text, kind) {
    el.textContent = text || '';
    el.className = 'msg' + (kind ? ' ' + kind : '');
  };

  // A modal confirm; resolves true when the user confirms.
  D.confirm = function (title, text, okLabel, danger) {
    return new Promise(function (resolve) {
      var ok = L.el('button', { type: 'button', class: 'btn ' + (danger ? 'btn-danger' : 'btn-primary'), text: okLabel || 'OK', id: 'confirm-ok' });
      var cancel = L.el('button', { type: 'button', class: 'btn', text: 'Cancel', id: 'confirm-cancel' });
      var d = L.el('dialog', { 'aria-labelledby': 'confirm-title' }, [
        L.el('h2', { id: 'confirm-title', text: title }),
        L.el('p', { text: text }),
        L.el('div', { class: 'dialog-actions' }, [cancel, ok])
      ]);
      document.body.appendChild(d);
      function done(v) { d.close(); d.remove(); resolve(v); }
      ok.addEventListener('click', function () { done(true); });
      cancel.addEventListener('click', function () { done(false); });
      d.addEventListener('cancel', function (ev) { ev.preventDefault(); done(false); });
      d.showModal();
      ok.focus();
    });
  };

  D.field = function (label, input) {
    if (!input.id) input.id = 'f-' + Math.random().toString(36).slice(2);
    return L.el('div', { class: 'field' }, [L.el('label', { for: input.id, text: label }), input]);
  };

  // Sub-tabs: `buttons` (role tab) in `list` (role tablist) control `panel`; one of them is in
  // the tab order, the arrow keys, Home and End move between them and select. onSelect(i).
  D.tablist = function (list, buttons, panel, onSelect) {
    if (!panel.id) panel.id = 'panel-' + Math.random().toString(36).slice(2);
    panel.setAttribute('role', 'tabpanel');
    list.setAttribute('role', 'tablist');
    function mark(i) {
      buttons.forEach(function (b, j) {
        b.setAttribute('aria-selected', j === i ? 'true' : 'false');
        b.tabIndex = j === i ? 0 : -1;
      });
      panel.setAttribute('aria-labelledby', buttons[i].id);
    }
    buttons.forEach(function (b, i) {
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-controls', panel.id);
      b.addEventListener('click', function () { mark(i); onSelect(i); });
      b.addEventListener('keydown', function (ev) {
        var n = buttons.length, to = null;
        if (ev.key === 'ArrowRight' || ev.key === 'ArrowDown') to = (i + 1) % n;
        else if (ev.key === 'ArrowLeft' || ev.key === 'ArrowUp') to = (i - 1 + n) % n;
        else if (ev.key === 'Home') to = 0;
        else if (ev.key === 'End') to = n - 1;
        if (to === null) return;
        ev.preventDefault();
        buttons[to].focus();
        buttons[to].click();
      });
    });
    var first = 0;
    buttons.forEach(function (b, i) { if (b.getAttribute('aria-selected') === 'true') first = i; });
    mark(first);
    return { select: function (i) { mark(i); } };
  };

  // Runs `fn` every `ms` while the page is visible (a hidden browser tab asks nothing); stop()
  // ends it. A call still running is not started again.
  D.every = function (fn, ms) {
    var busy = false;
    var t = setInterval(function () {
      if (busy || document.hidden) return;
      busy = true;
      Promise.resolve().then(fn).then(function () { busy = false; }, function () { busy = false; });
    }, ms);
    return { stop: function () { clearInterval(t); } };
  };

  // The show and hide of a tab that follows the broker on its own while it is shown: `load` of
  // the tab (this.load, set by its init) runs at each show and every `ms` after it.
  D.refreshedWhileShown = function (ms) {
    return {
      show: function () {
        var tab = this;
        tab.load();
        if (tab.poll) tab.poll.stop();
        tab.poll = D.every(function () { return tab.load(); }, ms);
      },
      hide: function () { if (this.poll) this.poll.stop(); }
    };
  };

  D.debounce = function (fn, ms) {
    var t = null;
    return function () { var args = arguments; clearTimeout(t); t = setTimeout(function () { fn.apply(null, args); }, ms); };
  };

  // The live feed, shared by the tabs that draw live values: D.onFeed(fn) calls fn with every
  // message (parsed JSON); the socket opens at the first listener and reconnects.
  var listeners = [], socket = null, retry = 1000;
  function openFeed() {
    var port = L.context && L.context.wsport ? L.context.wsport : document.body.getAttribute('data-wsport');
    if (!port) return;
    try {
      socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.hostname + ':' + port + '/');
    } catch (e) { return; }
    socket.onopen = function () { retry = 1000; };
    socket.onmessage = function (ev) {
      var m;
      try { m = JSON.parse(ev.data); } catch (e) { return; }
      listeners.forEach(function (fn) { try { fn(m); } catch (e) { console.error(e); } });
    };
    socket.onclose = function () {
      socket = null;
      setTimeout(openFeed, retry);
      retry = Math.min(retry * 2, 15000);
    };
  }
  D.onFeed = function (fn) {
    listeners.push(fn);
    if (!socket) openFeed();
  };
})();
