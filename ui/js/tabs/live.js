// Live feed: the broker's events as they happen, newest first, from the live-feed WebSocket on
// the console's WebSocket port (the session cookie goes with it).
(function () {
  'use strict';
  var L = window.Lumora;
  var MAX_ROWS = 3000;
  var KINDS = {
    connect: { label: 'Connect', cls: 'ev-connect' },
    disconnect: { label: 'Disconnect', cls: 'ev-disconnect' },
    recv_pub: { label: 'Publish in', cls: 'ev-recv' },
    send: { label: 'Publish out', cls: 'ev-send' },
    onsubscribe: { label: 'Subscribe', cls: 'ev-subscribe' },
    errorlog: { label: 'Error', cls: 'ev-error' }
  };

  function describe(m) {
    var kind = KINDS[m.work] || { label: m.work || 'Event', cls: 'ev-other' };
    var client = m.id || m.clientid || '';
    var topic = '', detail = '';
    if (m.work === 'recv_pub' || m.work === 'send') {
      topic = m.topic || '';
      detail = m.msg === undefined ? '' : String(m.msg);
    } else if (m.work === 'onsubscribe') {
      topic = m.topic_name || '';
      detail = 'QoS ' + m.qos;
    } else if (m.work === 'connect') {
      detail = (m.ipaddr || '') + (m.version ? ' · MQTT ' + (m.version === 5 ? '5' : '3.1.1') : '');
      if (m.willtopic_name) topic = 'will: ' + m.willtopic_name;
    } else if (m.work === 'disconnect') {
      detail = m.ipaddr || '';
    } else if (m.work === 'errorlog') {
      topic = m.error || '';
      detail = m.detail || '';
    }
    var t = typeof m.time === 'number' ? (m.time > 1e12 ? m.time : m.time * 1000) : Date.now();
    return { kind: kind, client: String(client), topic: String(topic), detail: String(detail), time: t };
  }

  function cell(text, cls) {
    return L.el('td', { class: cls || '', title: text, text: text });
  }

  L.registerTab({
    id: 'live',
    title: 'Live feed',
    order: 90,
    icon: 'live',
    init: function (section, ctx) {
      var paused = false, pending = [], socket = null, retry = 1000, quickCloses = 0;
      var status = L.el('span', { class: 'badge badge-off', id: 'feed-status', text: 'Connecting…' });
      var pauseBtn = L.el('button', { type: 'button', class: 'btn', id: 'feed-pause', text: 'Pause' });
      var clearBtn = L.el('button', { type: 'button', class: 'btn', id: 'feed-clear', text: 'Clear' });
      var filter = L.el('input', { type: 'search', id: 'feed-filter', placeholder: 'Filter by client id or topic', 'aria-label': 'Filter by client id or topic' });
      var count = L.el('span', { class: 'muted small', id: 'feed-count' });
      var tbody = L.el('tbody', { id: 'feed-rows' });
      var empty = L.el('div', { class: 'empty-state', id: 'feed-empty' }, [
        L.el('p', { class: 'empty-title', text: 'No events yet' }),
        L.el('p', { class: 'muted', text: 'Connect an MQTT client to this broker: its connects, subscriptions and messages show here as they happen.' })
      ]);
      var table = L.el('div', { class: 'table-wrap' }, [L.el('table', { class: 'table feed-table' }, [
        L.el('thead', {}, [L.el('tr', {}, [
          L.el('th', { text: 'Time' }), L.el('th', { text: 'Event' }), L.el('th', { text: 'Client' }),
          L.el('th', { text: 'Topic' }), L.el('th', { text: 'Details' })
        ])]),
        tbody
      ])]);
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'toolbar' }, [
          L.el('div', { class: 'toolbar-group' }, [status, count]),
          L.el('div', { class: 'toolbar-group grow' }, [filter]),
          L.el('div', { class: 'toolbar-group' }, [pauseBtn, clearBtn])
        ]),
        table, empty
      ]));

      function matches(row) {
        var f = filter.value.trim().toLowerCase();
        return !f || row.getAttribute('data-key').indexOf(f) >= 0;
      }
      function updateCount() {
        var n = tbody.children.length;
        count.textContent = n ? n + (n === 1 ? ' event' : ' events') + (paused && pending.length ? ' · ' + pending.length + ' waiting' : '') : '';
        empty.hidden = n > 0;
        table.hidden = n === 0;
      }
      function add(m) {
        var d = describe(m);
        var row = L.el('tr', { class: d.kind.cls, 'data-key': (d.client + ' ' + d.topic).toLowerCase() }, [
          cell(new Date(d.time).toLocaleTimeString(), 'nowrap'),
          L.el('td', {}, [L.el('span', { class: 'pill ' + d.kind.cls, text: d.kind.label })]),
          cell(d.client, 'trunc mono'), cell(d.topic, 'trunc mono'), cell(d.detail, 'trunc')
        ]);
        row.hidden = !matches(row);
        tbody.insertBefore(row, tbody.firstChild);
        while (tbody.children.length > MAX_ROWS) tbody.removeChild(tbody.lastChild);
      }
      function receive(text) {
        var m;
        try { m = JSON.parse(text); } catch (e) { return; }
        if (paused) pending.push(m); else add(m);
        if (pending.length > MAX_ROWS) pending.shift();
        updateCount();
      }
      pauseBtn.addEventListener('click', function () {
        paused = !paused;
        pauseBtn.textContent = paused ? 'Resume' : 'Pause';
        pauseBtn.setAttribute('aria-pressed', paused ? 'true' : 'false');
        if (!paused) { pending.forEach(add); pending = []; }
        updateCount();
      });
      clearBtn.addEventListener('click', function () { tbody.textContent = ''; pending = []; updateCount(); });
      filter.addEventListener('input', function () {
        Array.prototype.forEach.call(tbody.children, function (r) { r.hidden = !matches(r); });
      });

      function setStatus(text, ok) {
        status.textContent = text;
        status.className = 'badge ' + (ok ? 'badge-ok' : 'badge-off');
      }
      function connect() {
        var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
        var opened = 0;
        try {
          socket = new WebSocket(scheme + location.hostname + ':' + ctx.wsport + '/');
        } catch (e) {
          setStatus('Live feed unavailable', false);
          return;
        }
        socket.onopen = function () { opened = Date.now(); retry = 1000; setStatus('Live', true); };
        socket.onmessage = function (ev) { receive(ev.data); };
        socket.onclose = function () {
          setStatus('Disconnected · reconnecting', false);
          // Closed at once after opening, or refused: the session may have ended.
          if (!opened || Date.now() - opened < 2000) quickCloses++; else quickCloses = 0;
          if (quickCloses >= 2) L.api('/getUser');
          setTimeout(connect, retry);
          retry = Math.min(retry * 2, 15000);
        };
      }
      updateCount();
      connect();
    }
  });
})();
