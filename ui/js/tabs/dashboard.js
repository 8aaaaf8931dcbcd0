// Dashboard: the headline counts, a chart of the messages received and sent in each interval
// between two polls, and the latest connects, disconnects, messages and errors.
//
// The chart: every poll samples the broker's counts of messages since its start; the messages of
// an interval are the difference of two samples. The samples are kept in sessionStorage, so a
// reload within the browser session keeps the chart; an interval that was not watched (the tab
// hidden, the page closed, the broker restarted) is drawn as a gap, never bridged.
(function () {
  'use strict';
  var L = window.Lumora, D = L.data, W = L.widgets;
  var POLL_MS = 10000, MAX_SAMPLES = 720, STORE = 'lumora.dashboard.samples';
  // Two samples further apart than this have an unwatched stretch between them.
  var GAP_S = 2.5 * POLL_MS / 1000;
  // Whole-number steps for the message counts: 1, 2, 5, 10, 20, 50, ...
  var COUNT_STEPS = [];
  for (var p10 = 1; p10 <= 1e12; p10 *= 10) COUNT_STEPS.push(p10, 2 * p10, 5 * p10);

  function kpi(id, label, hint) {
    var value = L.el('div', { class: 'kpi-value', id: id, text: '–' });
    return { el: L.el('div', { class: 'card kpi' }, [
      L.el('div', { class: 'kpi-label', text: label }), value,
      hint ? L.el('div', { class: 'kpi-hint', text: hint }) : null
    ]), value: value };
  }

  function listCard(title, id) {
    var ul = L.el('ul', { class: 'list', id: id });
    return { el: L.el('div', { class: 'card' }, [L.el('div', { class: 'card-head' }, [L.el('h2', { text: title })]), ul]), ul: ul };
  }

  function fillList(ul, items, render, emptyText) {
    ul.textContent = '';
    if (!items || !items.length) {
      ul.appendChild(L.el('li', { class: 'empty', text: emptyText }));
      return;
    }
    items.forEach(function (it) { ul.appendChild(render(it)); });
  }

  function twoLines(top, topRight, bottom) {
    return L.el('li', {}, [
      L.el('div', { class: 'line' }, [L.el('span', { class: 'mono', title: top, text: top }),
        L.el('span', { class: 'muted small nowrap', text: topRight })]),
      bottom ? L.el('div', { class: 'line' }, [L.el('span', { class: 'muted small', title: bottom, text: bottom })]) : null
    ]);
  }

  L.registerTab({
    id: 'dashboard',
    title: 'Dashboard',
    order: 10,
    icon: 'dashboard',
    init: function (section) {
      var k = {
        connected: kpi('kpi-connected', 'Connected devices'),
        disconnected: kpi('kpi-disconnected', 'Disconnected devices'),
        messages: kpi('kpi-messages', 'Messages', 'received and sent, last 30 min'),
        topics: kpi('kpi-topics', 'Topics', 'known to the broker'),
        active: kpi('kpi-active-topics', 'Active topics', 'subscribed by connected devices'),
        subs: kpi('kpi-subscriptions', 'Subscriptions')
      };
      var alert = L.el('div', { class: 'alert alert-error', role: 'alert', id: 'dashboard-error', hidden: true });
      var chartBox = L.el('div', { class: 'chart-box', id: 'dashboard-chart' });
      var NOTE = 'Messages in each 10-second interval while this page is shown (kept for this browser session); gaps where nothing was watched';
      var chartNote = L.el('span', { class: 'muted small', id: 'dashboard-chart-note', text: NOTE });
      var lists = {
        connected: listCard('Recently connected', 'dash-connected'),
        disconnected: listCard('Recently disconnected', 'dash-disconnected'),
        messages: listCard('Latest messages', 'dash-messages'),
        errors: listCard('Latest errors', 'dash-errors')
      };
      section.appendChild(alert);
      section.appendChild(L.el('div', { class: 'kpis' }, Object.keys(k).map(function (n) { return k[n].el; })));
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'Received and sent messages' }), chartNote]), chartBox]));
      section.appendChild(L.el('div', { class: 'grid-2' }, [lists.connected.el, lists.disconnected.el, lists.messages.el, lists.errors.el]));

      // Samples: [epoch seconds, received since start, sent since start], oldest first.
      var samples = [];
      try { samples = JSON.parse(sessionStorage.getItem(STORE) || '[]').filter(function (x) {
        return Array.isArray(x) && x.length === 3 && x.every(function (v) { return typeof v === 'number' && isFinite(v); });
      }); } catch (e) { samples = []; }
      function keep(sample) {
        samples.push(sample);
        if (samples.length > MAX_SAMPLES) samples.splice(0, samples.length - MAX_SAMPLES);
        try { sessionStorage.setItem(STORE, JSON.stringify(samples)); } catch (e) { /* storage full or off: the page still draws */ }
      }
      // One point per interval between two samples, at the interval's end; null (a gap) where
      // the interval was not watched or the broker's counts started again.
      function intervals() {
        var out = [[], [], []];
        for (var i = 1; i < samples.length; i++) {
          var a = samples[i - 1], b = samples[i];
          var watched = b[0] - a[0] > 0 && b[0] - a[0] <= GAP_S && b[1] >= a[1] && b[2] >= a[2];
          out[0].push(b[0]);
          out[1].push(watched ? b[1] - a[1] : null);
          out[2].push(watched ? b[2] - a[2] : null);
        }
        return out;
      }
      var chartAlt = L.el('p', { class: 'sr-only', id: 'dashboard-chart-alt' });
      chartBox.parentNode.appendChild(chartAlt);
      var plot = null;
      function draw() {
        var points = intervals();
        var per = 'per ' + POLL_MS / 1000 + ' seconds';
        W.describe(chartBox, chartAlt, W.summary('Messages received ' + per, points[1]) + ' ' +
          W.summary('Messages sent ' + per, points[2]));
        chartNote.textContent = points[0].length ? NOTE : 'The first interval shows once two samples, 10 seconds apart, are taken.';
        if (!window.uPlot) { chartBox.textContent = 'The chart library is missing.'; return; }
        var width = Math.max(240, chartBox.clientWidth - 8);
        if (!plot) {
          chartBox.textContent = '';
          plot = new window.uPlot({
            width: width, height: 240,
            // A sample every 10 s: ticks no finer than that, and a minute shown at least, with
            // the first samples in its middle rather than on the edge. Counts start at 0.
            scales: {
              x: { time: true, range: function (u, min, max) {
                if (min === null || max === null || !isFinite(min) || !isFinite(max)) { var now = Date.now() / 1000; return [now - 60, now]; }
                var mid = (min + max) / 2; return max - min < 60 ? [mid - 30, mid + 30] : [min, max];
              } },
              y: { range: function (u, min, max) { return [0, max > 0 ? Math.ceil(max * 1.15) : 1]; } }
            },
            // Each interval marked, so a lone first one is seen too; a gap stays a gap.
            series: [{}, { label: 'Received', stroke: '#2563eb', width: 2, fill: 'rgba(37,99,235,.08)', points: { show: true, size: 7 }, spanGaps: false },
              { label: 'Sent', stroke: '#7c3aed', width: 2, points: { show: true, size: 7 }, spanGaps: false }],
            axes: W.axes(width, { label: 'messages ' + per, incrs: COUNT_STEPS }, { incrs: [10, 30, 60, 120, 300, 600, 900, 1800] })
          }, points, chartBox);
        } else {
          plot.setData(points);
          if (Math.abs(plot.width - width) > 4) plot.setSize({ width: width, height: 240 });
        }
      }
      window.addEventListener('resize', D.debounce(function () { if (plot) draw(); }, 150));
      if (samples.length > 1) draw();

      this.refresh = function () {
        var metric = L.api(D.P + 'metric_dashboard/');
        var recent = L.api(D.P + 'new_mqttdashboard/');
        var active = L.api('/graph/topic_count', { expect: 'text' });
        return Promise.all([metric, recent, active.catch(function () { return ''; })]).then(function (r) {
          var m = r[0] || {}, d = r[1] || {};
          if (m.status !== 'Success' || d.status !== 'Success') throw new Error('the dashboard figures are not available');
          alert.hidden = true;
          k.connected.value.textContent = m.connected_device_count;
          k.disconnected.value.textContent = m.disconnected_device_count;
          k.messages.value.textContent = m.total_msg;
          k.topics.value.textContent = m.topic_all;
          k.subs.value.textContent = m.active_sub;
          var activeCount = '–';
          try { activeCount = Object.keys(JSON.parse(r[2]))[0] || '0'; } catch (e) { /* keep the dash */ }
          k.active.value.textContent = activeCount;
          if (typeof m.received_since_start === 'number' && typeof m.sent_since_start === 'number') {
            keep([Date.now() / 1000, m.received_since_start, m.sent_since_start]);
            draw();
          }
          fillList(lists.connected.ul, d.connected_devices, function (e) {
            return twoLines(e.device, D.ms(e.time), e.ip);
          }, 'No device connected in the last 30 minutes');
          fillList(lists.disconnected.ul, d.disconnected_devices, function (e) {
            return twoLines(e.device, D.ms(e.time), e.ip);
          }, 'No device disconnected in the last 30 minutes');
          fillList(lists.messages.ul, d.received_messages, function (e) {
            return twoLines(e.device, D.ms(e.time), e.topic + ' · ' + e.message);
          }, 'No message received in the last 30 minutes');
          fillList(lists.errors.ul, d.error_log, function (e) {
            return twoLines(e.device, D.sec(e.time), e.detail + (e.ip ? ' · ' + e.ip : ''));
          }, 'No errors in the last 30 minutes');
        }).catch(function (e) {
          alert.textContent = D.failText(e);
          alert.hidden = false;
        });
      };
      this.draw = draw;
    },
    show: function () {
      var tab = this;
      tab.refresh();
      clearInterval(tab.timer);
      tab.timer = setInterval(function () { tab.refresh(); }, POLL_MS);
    },
    hide: function () { clearInterval(this.timer); }
  });
})();
