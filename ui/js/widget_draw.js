// Drawing one widget: a gauge (SVG), a number, a text or a line chart (uPlot), fed with the
// latest values the widget routes give and then with live values. Shared by the dashboards tab
// and the zoom page. Every device-supplied text is set as text.
(function () {
  'use strict';
  var L = window.Lumora;
  var W = L.widgets = {};
  var KINDS = ['message-integer', 'message-float', 'message-string'];
  W.types = [['gauge', 'Gauge'], ['number', 'Number'], ['line', 'Line chart'], ['text', 'Text']];
  var SVG = 'http://www.w3.org/2000/svg';

  // The value `key` names in a payload: the whole payload for a value kind, else the first
  // key path (points between member names).
  W.valueOf = function (payload, key) {
    var path = String(key || '').split(',').filter(Boolean)[0] || '';
    if (!path || KINDS.indexOf(path) >= 0) return payload;
    var v = payload;
    var parts = path.split('.');
    for (var i = 0; i < parts.length; i++) {
      if (v === null || typeof v !== 'object' || !(parts[i] in v)) return undefined;
      v = v[parts[i]];
    }
    return v;
  };

  // A payload text as the live feed gives it: JSON when it reads as JSON, else the text.
  W.parsePayload = function (text) {
    if (typeof text !== 'string') return text;
    var t = text.trim();
    if (/^-?\d+(\.\d+)?([eE][-+]?\d+)?$/.test(t)) return Number(t);
    try { return JSON.parse(t); } catch (e) { return text; }
  };

  function number(v) {
    var n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
    return isFinite(n) ? n : null;
  }
  function shown(v) {
    if (v === undefined) return '–';
    if (v === null) return 'null';
    if (typeof v === 'object') return JSON.stringify(v);
    var n = number(v);
    if (n !== null && typeof v === 'number') return String(Math.round(n * 1000) / 1000);
    return String(v);
  }
  function svg(tag, attrs) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    return e;
  }

  // ---- what every chart shares ----
  // Axis colours from the page's own (light or dark) colours, read when a chart is made.
  function cssColor(name, fallback) {
    var v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  }
  // uPlot axes readable in light and dark: labels in the muted text colour, grid and ticks in the
  // border colour. The time axis leaves more room per label on narrow charts, so that the
  // two-line date labels never run into each other.
  W.axes = function (width, y, xMore) {
    var text = cssColor('--muted', '#5b6474'), line = cssColor('--border', '#e3e7ee');
    var font = '12px system-ui, sans-serif';
    var x = { stroke: text, font: font, grid: { stroke: line, width: 1 }, ticks: { stroke: line, width: 1 },
      space: width < 480 ? 90 : 60 };
    var yAxis = { stroke: text, font: font, grid: { stroke: line, width: 1 }, ticks: { stroke: line, width: 1 } };
    Object.keys(y || {}).forEach(function (k) { yAxis[k] = y[k]; });
    Object.keys(xMore || {}).forEach(function (k) { x[k] = xMore[k]; });
    return [x, yAxis];
  };
  // A series told in words: its latest value and the range of the values shown.
  W.summary = function (label, values, unit) {
    var v = (values || []).filter(function (x) { return x !== null && x !== undefined && isFinite(x); });
    if (!v.length) return label + ': no values yet.';
    var u = unit ? ' ' + unit : '';
    return label + ': latest ' + shown(v[v.length - 1]) + u + '; range ' + shown(Math.min.apply(null, v)) + u + ' to ' +
      shown(Math.max.apply(null, v)) + u + ' over ' + v.length + (v.length === 1 ? ' value.' : ' values.');
  };
  // A chart's text alternative: `box` is an image labelled `text`, and `note` (read by screen
  // readers, hidden on screen) says the same.
  W.describe = function (box, note, text) {
    box.setAttribute('role', 'img');
    box.setAttribute('aria-label', text);
    note.textContent = text;
  };

  function gauge(body, settings) {
    var min = number(settings.min), max = number(settings.max);
    if (min === null) min = 0;
    if (max === null || max <= min) max = min + 100;
    var s = svg('svg', { viewBox: '0 0 200 120', class: 'gauge', role: 'img' });
    var arc = 'M 20 100 A 80 80 0 0 1 180 100';
    var length = Math.PI * 80;
    s.appendChild(svg('path', { d: arc, class: 'gauge-track', fill: 'none', 'stroke-width': '16', 'stroke-linecap': 'round' }));
    var fill = svg('path', { d: arc, class: 'gauge-fill', fill: 'none', 'stroke-width': '16', 'stroke-linecap': 'round',
      'stroke-dasharray': String(length), 'stroke-dashoffset': String(length) });
    s.appendChild(fill);
    var text = svg('text', { x: '100', y: '92', 'text-anchor': 'middle', class: 'gauge-value' });
    s.appendChild(text);
    var lo = svg('text', { x: '20', y: '117', 'text-anchor': 'middle', class: 'gauge-scale' });
    lo.textContent = String(min);
    var hi = svg('text', { x: '180', y: '117', 'text-anchor': 'middle', class: 'gauge-scale' });
    hi.textContent = String(max);
    s.appendChild(lo);
    s.appendChild(hi);
    body.appendChild(s);
    return function (v) {
      var n = number(v);
      text.textContent = n === null ? shown(v) : shown(n) + (settings.unit ? ' ' + settings.unit : '');
      s.setAttribute('aria-label', text.textContent);
      var f = n === null ? 0 : Math.max(0, Math.min(1, (n - min) / (max - min)));
      fill.setAttribute('stroke-dashoffset', String(length * (1 - f)));
    };
  }

  function line(body, settings, height) {
    var box = L.el('div', { class: 'chart-box' });
    var note = L.el('p', { class: 'sr-only chart-alt' });
    body.appendChild(box);
    body.appendChild(note);
    var data = [[], []], plot = null;
    function draw() {
      W.describe(box, note, W.summary('Values', data[1], settings.unit));
      if (!window.uPlot) { box.textContent = 'The chart library is missing.'; return; }
      var width = Math.max(200, (body.clientWidth || 240) - 32);
      if (!plot) {
        plot = new window.uPlot({ width: width, height: height, scales: { x: { time: true } }, legend: { show: false },
          series: [{}, { label: settings.unit || 'value', stroke: '#2563eb', width: 2, fill: 'rgba(37,99,235,.08)', points: { size: 5 } }],
          axes: W.axes(width) }, data, box);
      } else {
        plot.setData(data);
        if (Math.abs(plot.width - width) > 4) plot.setSize({ width: width, height: height });
      }
    }
    var resizing = null;
    window.addEventListener('resize', function () {
      clearTimeout(resizing);
      resizing = setTimeout(function () { if (plot) draw(); }, 150);
    });
    return {
      add: function (v, ms) {
        var n = number(v);
        if (n === null) return;
        data[0].push(ms / 1000);
        data[1].push(n);
        if (data[0].length > 500) { data[0].shift(); data[1].shift(); }
        draw();
      },
      draw: draw
    };
  }

  // Builds the widget's drawing in `body`. `entries`: the latest values, newest first
  // ({message, time} with time in ms). Returns {update(payload, ms)} for live values.
  W.draw = function (body, widget, settings, entries, big) {
    settings = settings || {};
    body.textContent = '';
    var timeEl = L.el('div', { class: 'widget-time' });
    var setValue, chart = null;
    if (widget.type === 'gauge') setValue = gauge(body, settings);
    else if (widget.type === 'line') { chart = line(body, settings, big ? 300 : 150); setValue = function () {}; }
    else {
      var el = L.el('div', { class: widget.type === 'text' ? 'widget-text' : 'widget-number' });
      body.appendChild(el);
      setValue = function (v) { el.textContent = shown(v) + (settings.unit && number(v) !== null ? ' ' + settings.unit : ''); };
    }
    body.appendChild(timeEl);
    var last = 0;
    function update(payload, ms) {
      var v = W.valueOf(payload, widget.key);
      if (v === undefined) return false;
      if (ms < last) { if (chart) chart.add(v, ms); return true; }
      last = ms;
      setValue(v);
      if (chart) chart.add(v, ms);
      timeEl.textContent = L.formatTime(ms);
      return true;
    }
    var list = (entries || []).slice().reverse();  // oldest first
    list.forEach(function (e) { update(e.message, Number(e.time)); });
    if (!list.length) { setValue(undefined); timeEl.textContent = 'No value yet'; }
    if (chart && !list.length) chart.draw();
    return { update: update };
  };

  // A time in the user's local time with its offset: 2026-12-15T19:30:05.120+01:00.
  W.localIso = function (ms) {
    var d = new Date(ms);
    function p(n, w) { return String(Math.abs(n)).padStart(w || 2, '0'); }
    var off = -d.getTimezoneOffset();
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + 'T' + p(d.getHours()) + ':' +
      p(d.getMinutes()) + ':' + p(d.getSeconds()) + '.' + p(d.getMilliseconds(), 3) +
      (off >= 0 ? '+' : '-') + p(Math.floor(Math.abs(off) / 60)) + ':' + p(Math.abs(off) % 60);
  };

  // CSV of export rows; every value quoted; a text that a spreadsheet would run as a formula
  // gets a leading apostrophe.
  W.csv = function (rows) {
    var cols = ['time'];
    rows.forEach(function (r) { Object.keys(r).forEach(function (k) { if (cols.indexOf(k) < 0) cols.push(k); }); });
    function q(v) {
      var s = v === undefined ? '' : v === null ? 'null' : typeof v === 'object' ? JSON.stringify(v) : String(v);
      if (typeof v === 'string' && /^[=+\-@\t\r]/.test(s) && !isFinite(Number(s))) s = "'" + s;
      return '"' + s.replace(/"/g, '""') + '"';
    }
    var out = [cols.map(q).join(',')];
    rows.forEach(function (r) {
      out.push(cols.map(function (c) {
        if (c === 'time') return q(W.localIso(Number(r.time)));
        return q(r[c]);
      }).join(','));
    });
    return out.join('\r\n') + '\r\n';
  };
})();
