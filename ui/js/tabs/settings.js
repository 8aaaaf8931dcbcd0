// Settings: the settings mirror (shown and editable, with the note that an edit is only stored),
// the broker's MQTT 5 properties, and the TLS switch behind a confirm dialog.
(function () {
  'use strict';
  var L = window.Lumora, D = L.data;
  var TLS_ROW = 'ENCRYPTION.TLS_ENCRYPTION';

  function truthy(v) { return /^(1|yes|true|on)$/i.test(String(v || '').trim()); }

  L.registerTab({
    id: 'settings',
    title: 'Settings',
    order: 80,
    icon: 'settings',
    init: function (section) {
      var tlsBox = L.el('div', { class: 'card-body detail', id: 'tls-box' });
      var propsBox = L.el('div', { class: 'card-body', id: 'broker-properties' });
      var confBox = L.el('div', { id: 'conf-state' });
      var filter = L.el('input', { type: 'search', id: 'conf-filter', placeholder: 'Filter settings', 'aria-label': 'Filter settings' });
      var table = D.table(['Setting', 'Value', '']);
      table.tbody.id = 'conf-rows';
      section.appendChild(L.el('div', { class: 'grid-2' }, [
        L.el('div', { class: 'card' }, [L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'TLS' })]), tlsBox]),
        L.el('div', { class: 'card' }, [L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'Broker properties (MQTT 5)' })]), propsBox])
      ]));
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'Broker settings' })]),
        L.el('div', { class: 'card-body' }, [L.el('p', { class: 'notice', id: 'conf-note',
          text: 'These are the values the broker read from its settings files at start. An edit here is only stored: the running broker does not use it, and the next start takes the values from the settings files again. Change the files to change the broker.' })]),
        L.el('div', { class: 'toolbar' }, [L.el('div', { class: 'toolbar-group grow' }, [filter])]),
        confBox, table.el
      ]));
      filter.addEventListener('input', function () {
        var f = filter.value.trim().toLowerCase();
        Array.prototype.forEach.call(table.tbody.children, function (tr) {
          tr.hidden = f && tr.getAttribute('data-key').toLowerCase().indexOf(f) < 0;
        });
      });

      function row(name, value) {
        var isPem = /^-----BEGIN /.test(value);
        var shown = isPem ? L.el('pre', { class: 'pem', text: value }) : L.el('span', { class: 'mono', text: value });
        var edit = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Edit', 'aria-label': 'Edit ' + name });
        var valueCell = L.el('td', { class: 'conf-cell' }, [shown]);
        var tr = L.el('tr', { 'data-key': name }, [D.cell(name, 'mono nowrap'), valueCell, L.el('td', {}, [edit])]);
        edit.hidden = isPem;
        edit.addEventListener('click', function () {
          var input = L.el('input', { type: 'text', value: value, 'aria-label': 'New value of ' + name });
          var save = L.el('button', { type: 'button', class: 'btn btn-small btn-primary', text: 'Save' });
          var cancel = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Cancel' });
          var msg = L.el('span', { class: 'msg' });
          valueCell.textContent = '';
          valueCell.appendChild(L.el('div', { class: 'conf-value' }, [input, save, cancel]));
          valueCell.appendChild(msg);
          edit.hidden = true;
          input.focus();
          cancel.addEventListener('click', function () { loadConf(); });
          save.addEventListener('click', function () {
            L.api('/brokerConf', { form: { conf_key: name, conf_value: input.value } }).then(function (r) {
              if (r && r.status === 'Success') loadConf();
              else D.msg(msg, 'Not stored (an empty value is not taken).', 'error');
            }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
          });
        });
        return tr;
      }

      function loadConf() {
        D.state(confBox, 'loading');
        return L.api('/brokerConf').then(function (r) {
          if (!r || r.status !== 'Success') throw new Error('the settings are not available');
          confBox.textContent = '';
          var names = Object.keys(r.data);
          table.set(names.map(function (n) { return row(n, String(r.data[n])); }));
          if (!names.length) D.state(confBox, 'empty', 'No settings are stored.');
          tls(r.data[TLS_ROW]);
        }).catch(function (e) { D.state(confBox, 'error', D.failText(e)); });
      }

      function tls(value) {
        tlsBox.textContent = '';
        var on = truthy(value);
        var msg = L.el('p', { class: 'msg', role: 'status', id: 'tls-msg' });
        var button = L.el('button', { type: 'button', class: 'btn ' + (on ? 'btn-danger' : 'btn-primary'), id: 'tls-switch',
          text: on ? 'Switch TLS off' : 'Switch TLS on' });
        tlsBox.appendChild(L.el('p', {}, ['TLS is ', L.el('strong', { id: 'tls-state', text: on ? 'on' : 'off' }),
          ' in the settings: MQTT is served on the ' + (on ? 'TLS' : 'plain TCP and WebSocket') + ' ports.']));
        tlsBox.appendChild(L.el('p', { class: 'muted small', text: 'Switching rewrites TLS_ENCRYPTION in mqtt.conf and stops the broker. Start it again to serve with the new setting.' }));
        tlsBox.appendChild(button);
        tlsBox.appendChild(msg);
        button.addEventListener('click', function () {
          D.confirm(on ? 'Switch TLS off?' : 'Switch TLS on?',
            'The broker writes the new setting into mqtt.conf and stops at once: every device and this console lose their connection until the broker is started again.',
            on ? 'Switch off and stop' : 'Switch on and stop', true).then(function (yes) {
            if (!yes) return;
            button.disabled = true;
            L.api('/setBrokerTLS', { form: { tls: on ? 'false' : 'true' } }).then(function (r) {
              if (r && r.status === 'Success') {
                tlsBox.textContent = '';
                tlsBox.appendChild(L.el('div', { class: 'stopping', role: 'alert', id: 'tls-stopping',
                  text: 'TLS switched ' + (on ? 'off' : 'on') + '. The broker is stopping; start it again to serve with the new setting.' }));
                return;
              }
              button.disabled = false;
              D.msg(msg, 'Not switched: ' + (r && r.detail ? r.detail : 'the settings file could not be changed') + '.', 'error');
            }).catch(function (e) { button.disabled = false; D.msg(msg, D.failText(e), 'error'); });
          });
        });
      }

      function loadProps() {
        D.state(propsBox, 'loading');
        return L.api(D.P + 'broker_properties/').then(function (r) {
          propsBox.textContent = '';
          if (!r || r.status !== 'Success') { D.state(propsBox, 'error', 'The engine did not give its properties.'); return; }
          var dl = L.el('dl', { class: 'facts' });
          Object.keys(r).forEach(function (k) {
            if (k === 'status') return;
            dl.appendChild(L.el('dt', { text: k.replace(/_/g, ' ') }));
            dl.appendChild(L.el('dd', { class: 'mono', text: String(r[k]) }));
          });
          propsBox.appendChild(dl);
        }).catch(function (e) { D.state(propsBox, 'error', D.failText(e)); });
      }
      this.load = function () { loadConf(); loadProps(); };
    },
    show: function () { this.load(); }
  });
})();
