// Devices: the paged device list with a status filter and a search, and a detail pane with the
// device's state, last will, disconnect reason, properties, subscriptions and messages, and the
// actions rename, send command, disconnect and clear pending queue.
(function () {
  'use strict';
  var L = window.Lumora, D = L.data;

  function versionText(v) { return Number(v) === 5 ? 'MQTT 5' : Number(v) === 4 ? 'MQTT 3.1.1' : (v ? 'MQTT ' + v : ''); }

  function facts(pairs) {
    var dl = L.el('dl', { class: 'facts' });
    pairs.forEach(function (p) {
      if (p[1] === undefined || p[1] === null || p[1] === '') return;
      dl.appendChild(L.el('dt', { text: p[0] }));
      dl.appendChild(L.el('dd', { class: p[2] || '', text: String(p[1]) }));
    });
    return dl;
  }

  // Who ended a connection and how, by the stored connect state (0 the device sent DISCONNECT,
  // 1 the connection was cut, 3 the broker closed it, 4 a new connection took it over) and the
  // reason name the broker stored with it.
  function howItEnded(state, reason) {
    var named = reason && reason !== 'Normal disconnection' ? ' (' + reason + ')' : '';
    switch (Number(state)) {
      case 0: return ['The device', 'It sent DISCONNECT: ' + (reason || 'Normal disconnection') + '.'];
      case 1: return ['Nobody: the connection was cut', 'Ungraceful: no DISCONNECT came (network loss, keep-alive time-out or a protocol error)' + named + '; its last will, if any, was published.'];
      case 3: return ['The broker', 'The broker closed the connection (from the console, the REST API, or for a packet it refused)' + named + '.'];
      case 4: return ['The broker', 'A new connection with the same client id took the session over' + named + '.'];
      default: return ['', reason || ''];
    }
  }

  function card(title, body, extra) {
    return L.el('div', { class: 'card' }, [L.el('div', { class: 'card-head' }, [L.el('h2', { text: title }), extra || null]), body]);
  }

  var following = D.refreshedWhileShown(10000);

  L.registerTab({
    id: 'devices',
    title: 'Devices',
    order: 20,
    icon: 'devices',
    init: function (section) {
      var state = { page: 1, status: 'all', search: '', selected: null };
      var search = L.el('input', { type: 'search', id: 'device-search', placeholder: 'Search client ids', 'aria-label': 'Search client ids' });
      var status = L.el('select', { id: 'device-status', 'aria-label': 'Status' }, [
        L.el('option', { value: 'all', text: 'All devices' }),
        L.el('option', { value: 'act', text: 'Connected' }),
        L.el('option', { value: 'inact', text: 'Disconnected' })
      ]);
      var refresh = L.el('button', { type: 'button', class: 'btn', text: 'Refresh', id: 'device-refresh' });
      var count = L.el('span', { class: 'muted small', id: 'device-count' });
      var table = D.table(['Client id', 'Name', 'Status', 'Address', 'Protocol', 'Session', 'Last change'], 'device-table');
      table.tbody.id = 'device-rows';
      var box = L.el('div', { id: 'device-list-state' });
      var pager = D.pager(function (p) { state.page = p; load(); }, 'device');
      var detail = L.el('div', { class: 'detail', id: 'device-detail', hidden: true });
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'toolbar' }, [
          L.el('div', { class: 'toolbar-group grow' }, [search]),
          L.el('div', { class: 'toolbar-group' }, [status, refresh]),
          L.el('div', { class: 'toolbar-group' }, [count])
        ]), box, table.el, pager.el
      ]));
      section.appendChild(detail);

      function load() {
        var args = new URLSearchParams({ page: state.page, status: state.status });
        if (state.search) args.set('search', state.search);
        if (!table.tbody.children.length) D.state(box, 'loading');
        return L.api(D.P + 'device/list/?' + args).then(function (r) {
          if (!r || r.status !== 'Success') throw new Error('the device list is not available');
          box.textContent = '';
          var rows = r.devices.map(function (d) {
            var open = L.el('button', { type: 'button', class: 'link-btn mono', text: d.client_id, title: d.client_id,
              onclick: function () { select(d.client_id); } });
            var tr = L.el('tr', { class: 'clickable' + (d.client_id === state.selected ? ' selected' : ''), 'data-client': d.client_id }, [
              L.el('td', { class: 'trunc' }, [open]), D.cell(d.device, 'trunc'),
              L.el('td', {}, [D.connectBadge(d.connect_status)]),
              D.cell(d.ip, 'nowrap'), D.cell(versionText(d.version), 'nowrap'),
              D.cell(Number(d.clean_session) ? 'Clean' : 'Persistent', 'nowrap'), D.cell(D.ms(d.time), 'nowrap')
            ]);
            tr.addEventListener('click', function (ev) { if (ev.target === tr || ev.target.tagName === 'TD') select(d.client_id); });
            return tr;
          });
          // A refresh keeps the page, the selected row and the keyboard focus on its row.
          var focused = document.activeElement && table.tbody.contains(document.activeElement)
            ? document.activeElement.closest('tr').getAttribute('data-client') : null;
          table.set(rows);
          if (focused !== null) rows.forEach(function (tr) {
            if (tr.getAttribute('data-client') === focused) tr.querySelector('button').focus();
          });
          table.el.hidden = rows.length === 0;
          pager.set(state.page, r.page);
          count.textContent = r.page ? 'Page ' + state.page + ' of ' + r.page : '';
          if (!rows.length) D.state(box, 'empty', state.search || state.status !== 'all'
            ? 'No device matches this filter.' : 'No devices have connected yet. Connect an MQTT client to this broker and it shows here.');
        }).catch(function (e) { table.el.hidden = true; D.state(box, 'error', D.failText(e)); });
      }
      search.addEventListener('input', D.debounce(function () { state.search = search.value.trim(); state.page = 1; load(); }, 300));
      status.addEventListener('change', function () { state.status = status.value; state.page = 1; load(); });
      refresh.addEventListener('click', function () { load(); if (state.selected) select(state.selected); });

      // ---- the detail pane ----
      function select(id) {
        state.selected = id;
        Array.prototype.forEach.call(table.tbody.children, function (tr) {
          tr.classList.toggle('selected', tr.getAttribute('data-client') === id);
        });
        detail.hidden = false;
        detail.textContent = '';
        D.state(detail, 'loading', 'Loading ' + id + '…');
        var q = encodeURIComponent(id);
        return Promise.all([
          L.api(D.P + 'device/details/?client_id=' + q),
          L.api(D.P + 'device/properties/?device_id=' + q).catch(function () { return null; }),
          L.api(D.P + 'device/subscribe_topic/?device_id=' + q).catch(function () { return null; })
        ]).then(function (r) {
          if (state.selected !== id) return;
          render(id, r[0], r[1], r[2]);
        }).catch(function (e) { D.state(detail, 'error', D.failText(e)); });
      }

      function render(id, details, props, subs) {
        detail.textContent = '';
        var d = details && details.device_details ? details.device_details : {};
        var w = details && details.will_details ? details.will_details : {};
        var head = L.el('div', { class: 'card-head' }, [
          L.el('div', { class: 'detail-title' }, [L.el('h2', { class: 'mono', id: 'detail-client', title: id, text: id }),
            d.device ? D.connectBadge(d.connect_status) : null]),
          L.el('button', { type: 'button', class: 'btn btn-small', text: 'Close', onclick: function () { detail.hidden = true; state.selected = null; } })
        ]);
        var state2 = Number(d.connect_status) === 2;
        var info = L.el('div', { class: 'card-body' }, [d.device === undefined
          ? L.el('p', { class: 'muted', text: 'This device is not known (any more).' })
          : facts([
            ['Name', d.device_name], ['Address', d.ip], ['Protocol', versionText(d.version)],
            ['Session', d.clean_session === undefined ? '' : (Number(d.clean_session) ? 'Clean' : 'Persistent')],
            [state2 ? 'Connected since' : 'Disconnected since', D.ms(d.time)],
            ['Ended by', state2 ? '' : howItEnded(d.connect_status, d.disconnect_reason_code)[0], 'ended-by'],
            ['How it ended', state2 ? '' : howItEnded(d.connect_status, d.disconnect_reason_code)[1], 'ended-how']
          ])]);
        var will = L.el('div', { class: 'card-body', id: 'detail-will' }, [w.will_topic !== undefined
          ? facts([['Topic', w.will_topic, 'mono'], ['Message', w.will_message, 'mono'], ['QoS', w.will_QoS], ['Retain', Number(w.will_retain) ? 'Yes' : 'No']])
          : L.el('p', { class: 'muted', text: 'No last will.' })]);
        var p = props && props.properties ? props.properties : {};
        var propPairs = Object.keys(p).map(function (k) { return [k, typeof p[k] === 'object' ? JSON.stringify(p[k]) : p[k], 'mono']; });
        var propBody = L.el('div', { class: 'card-body', id: 'detail-properties' }, [propPairs.length ? facts(propPairs)
          : L.el('p', { class: 'muted', text: props && props.reason ? String(props.reason) : 'No MQTT 5 properties.' })]);

        var subList = subs && subs.active_subscription ? subs.active_subscription : [];
        var subTable = D.table(['Topic filter', 'QoS', 'Subscription id', 'Since']);
        subTable.tbody.id = 'detail-subscriptions';
        subTable.set(subList.map(function (s) {
          return L.el('tr', {}, [D.cell(s.topic, 'trunc mono'), D.cell(s.QoS), D.cell(s.subscription_id || ''), D.cell(D.ms(s.timestamp), 'nowrap')]);
        }));
        var subBody = subList.length ? subTable.el : L.el('p', { class: 'card-body muted', text: 'No subscriptions.' });

        detail.appendChild(L.el('div', { class: 'card' }, [head, info]));
        detail.appendChild(L.el('div', { class: 'grid-2' }, [card('Last will', will), card('Properties', propBody)]));
        detail.appendChild(actions(id, d, subList));
        detail.appendChild(card('Subscriptions', subBody));
        detail.appendChild(messages(id));
      }

      function actions(id, d, subList) {
        var msg = L.el('p', { class: 'msg', id: 'detail-action-msg', role: 'status' });
        var name = L.el('input', { type: 'text', id: 'rename-input', value: d.device_name || '', maxlength: '100' });
        var renameBtn = L.el('button', { type: 'button', class: 'btn', text: 'Rename', id: 'rename-button' });
        renameBtn.addEventListener('click', function () {
          L.api(D.P + 'device/update_dname/', { form: { name: name.value, c_name: id }, expect: 'text' }).then(function (t) {
            if (t === 'Success') {
              load();
              select(id).then(function () { D.msg(document.getElementById('detail-action-msg'), 'Renamed to ' + name.value + '.', 'ok'); });
            }
            else D.msg(msg, 'Device name: not accepted. Give at most 100 characters, and a name no other device has.', 'error');
          }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
        });
        var topic = L.el('input', { type: 'text', id: 'command-topic', list: 'command-topics', placeholder: 'a topic the device subscribes to' });
        var topics = L.el('datalist', { id: 'command-topics' }, subList.map(function (s) { return L.el('option', { value: s.topic }); }));
        if (subList.length && subList[0].topic.indexOf('+') < 0 && subList[0].topic.indexOf('#') < 0) topic.value = subList[0].topic;
        var message = L.el('textarea', { id: 'command-message', placeholder: 'message' });
        var send = L.el('button', { type: 'button', class: 'btn btn-primary', text: 'Send command', id: 'command-send' });
        send.addEventListener('click', function () {
          if (!topic.value.trim()) { D.msg(msg, 'Topic: give the topic to send the command on.', 'error'); topic.focus(); return; }
          if (/[+#]/.test(topic.value)) { D.msg(msg, 'Topic: a command goes to one topic; "+" and "#" belong in subscription filters only.', 'error'); topic.focus(); return; }
          if (!message.value) { D.msg(msg, 'Message: give the message to send.', 'error'); message.focus(); return; }
          L.api(D.P + 'device/send_command/', { form: { device_id: id, topic: topic.value, message: message.value } }).then(function (r) {
            if (r && r.status === 'Success') D.msg(msg, 'Sent to ' + id + ' on ' + topic.value + '.', 'ok');
            else if (Number(d.connect_status) !== 2) D.msg(msg, 'Not sent: ' + id + ' is not connected. A command reaches a device only while it is connected.', 'error');
            else D.msg(msg, 'Not sent: ' + id + ' subscribes to no filter that matches the topic "' + topic.value +
              '". Pick one of its subscriptions (listed below) or a topic they match.', 'error');
          }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
        });
        var offline = Number(d.connect_status) !== 2;
        var disconnect = L.el('button', { type: 'button', class: 'btn btn-danger', text: 'Disconnect', id: 'device-disconnect', disabled: offline,
          title: offline ? 'The device is not connected' : null });
        disconnect.addEventListener('click', function () {
          D.confirm('Disconnect ' + id + '?', 'The broker closes the connection of this device. It may connect again by itself.', 'Disconnect', true).then(function (yes) {
            if (!yes) return;
            L.api(D.P + 'send_disconnect/', { form: { device_id: id } }).then(function (r) {
              if (r && r.status === 'Success') { D.msg(msg, id + ' was disconnected.', 'ok'); setTimeout(function () { load(); select(id); }, 1500); }
              else D.msg(msg, 'Not disconnected: ' + (r && r['status-reason'] ? r['status-reason'] : 'unknown') + '.', 'error');
            }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
          });
        });
        var clear = L.el('button', { type: 'button', class: 'btn btn-danger', text: 'Clear pending queue', id: 'device-clear-queue' });
        clear.addEventListener('click', function () {
          D.confirm('Clear the pending messages of ' + id + '?', 'Messages waiting for this device are dropped. Only an offline device with a persistent session has such messages.', 'Clear queue', true).then(function (yes) {
            if (!yes) return;
            L.api(D.P + 'clean_message_queue/', { form: { id: id }, expect: 'text' }).then(function (t) {
              D.msg(msg, t === id ? 'Pending messages of ' + id + ' were cleared (when it was offline with a persistent session).' : 'The queue was not cleared.', t === id ? 'ok' : 'error');
            }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
          });
        });
        return card('Actions', L.el('div', { class: 'card-body detail' }, [
          L.el('div', { class: 'inline-form' }, [D.field('Device name', name), renameBtn]),
          L.el('div', { class: 'inline-form' }, [D.field('Topic', topic), topics, D.field('Message', message), send]),
          L.el('div', { class: 'inline-form' }, [disconnect, clear]),
          msg
        ]));
      }

      function messages(id) {
        var which = 'published', page = 1;
        var tabs = L.el('div', { class: 'subtabs', 'aria-label': 'Messages of ' + id });
        var box = L.el('div', { id: 'detail-messages' });
        var pager = D.pager(function (p) { page = p; loadMessages(); }, 'messages');
        var kinds = [['published', 'Published by the device'], ['sent', 'Delivered to the device']];
        var buttons = kinds.map(function (t) {
          var b = L.el('button', { type: 'button', 'aria-selected': t[0] === which ? 'true' : 'false', text: t[1], id: 'messages-' + t[0] });
          tabs.appendChild(b);
          return b;
        });
        D.tablist(tabs, buttons, box, function (i) { which = kinds[i][0]; page = 1; loadMessages(); });
        function loadMessages() {
          var url = D.P + (which === 'published' ? 'device/published_messages/' : 'device/subscried_messages/') +
            '?device_id=' + encodeURIComponent(id) + '&page=' + page;
          D.state(box, 'loading');
          L.api(url).then(function (r) {
            var list = r ? (which === 'published' ? r.received_messages : r.sent_messages) : null;
            if (!r || r.status !== 'Success' || !list) throw new Error('the messages are not available');
            box.textContent = '';
            pager.set(page, r.pages);
            if (!list.length) { D.state(box, 'empty', which === 'published' ? 'This device has published nothing yet.' : 'Nothing was delivered to this device yet.'); return; }
            var t = D.table(['Time', 'Topic', 'Message', 'QoS', 'Properties']);
            t.set(list.map(function (m) {
              var props = m.properties && Object.keys(m.properties).length ? JSON.stringify(m.properties) : '';
              return L.el('tr', {}, [D.cell(D.ms(m.time), 'nowrap'), D.cell(m.topic, 'trunc mono'), D.cell(m.message, 'trunc mono'), D.cell(m.qos), D.cell(props, 'trunc mono')]);
            }));
            box.appendChild(t.el);
          }).catch(function (e) { D.state(box, 'error', D.failText(e)); });
        }
        loadMessages();
        return L.el('div', { class: 'card' }, [L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'Messages' })]), tabs, box, pager.el]);
      }

      this.load = load;
    },
    // While shown, the list follows the devices on its own (like the dashboard), on the same
    // page, filter and selection; the detail pane is left as it is (its forms keep their text).
    show: following.show,
    hide: following.hide
  });
})();
