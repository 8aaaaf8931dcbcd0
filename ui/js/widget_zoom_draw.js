// The zoom page of one widget (/dashboard/<widget id>): the widget drawn large with a chart of
// its latest values, refreshed every 5 seconds.
(function () {
  'use strict';
  var L = window.Lumora, W = L.widgets;
  var P = '/zizoz/api/v1/';

  window.LumoraZoom = {
    render: function (main, id) {
      var drawing = null, seen = {};
      function load() {
        return L.api(P + 'single/widget/', { form: { id: id } }).then(function (r) {
          var w = r && r.init ? r.init[0] : null;
          if (!r || r.status !== 'Success' || !w) {
            main.textContent = '';
            main.appendChild(L.el('div', { class: 'card' }, [L.el('p', { class: 'state error', role: 'alert', text: 'This widget does not exist (any more).' })]));
            return false;
          }
          var values = r.data && r.data[w.device] && r.data[w.device][w.topic] ? r.data[w.device][w.topic] : [];
          if (!drawing) {
            document.title = w.name + ' · Lumora';
            main.textContent = '';
            var body = L.el('div', { class: 'widget-body' });
            var chartBody = L.el('div', { class: 'widget-body' });
            main.appendChild(L.el('div', { class: 'card widget zoom-widget', id: 'zoom-widget' }, [
              L.el('div', { class: 'card-head' }, [L.el('h2', { id: 'zoom-title', text: w.name }),
                L.el('span', { class: 'widget-source', text: w.device + ' · ' + w.topic + ' · ' + w.key })]),
              body,
              w.type === 'line' ? null : chartBody
            ]));
            drawing = [W.draw(body, w, r.widget_extra ? r.widget_extra[w.widget_id] : {}, values, true)];
            if (w.type !== 'line')
              drawing.push(W.draw(chartBody, { type: 'line', key: w.key }, r.widget_extra ? r.widget_extra[w.widget_id] : {}, values, true));
            values.forEach(function (v) { seen[v.time] = true; });
            return true;
          }
          values.slice().reverse().forEach(function (v) {
            if (seen[v.time]) return;
            seen[v.time] = true;
            drawing.forEach(function (d) { d.update(v.message, Number(v.time)); });
          });
          return true;
        }).catch(function (e) {
          main.textContent = '';
          main.appendChild(L.el('div', { class: 'card' }, [L.el('p', { class: 'state error', role: 'alert', text: 'The widget could not be loaded: ' + e.message }) ]));
          return false;
        });
      }
      load().then(function (ok) { if (ok) setInterval(load, 5000); });
    }
  };
})();
