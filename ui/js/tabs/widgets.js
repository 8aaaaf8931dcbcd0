// Dashboards & widgets: dashboards of widgets that show what one device publishes on one topic
// (a gauge, a number, a text or a line chart), updated live from the feed; the widget form with
// its device, topic and key lists; the zoom page of a widget; and the export of a date range as a
// CSV file built in the page.
(function () {
  'use strict';
  var L = window.Lumora, D = L.data, W = L.widgets;

  function option(value, text) { return L.el('option', { value: value, text: text === undefined ? value : text }); }
  function today(offsetDays) {
    var d = new Date(Date.now() + (offsetDays || 0) * 86400000);
    return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  }

  L.registerTab({
    id: 'dashboards',
    title: 'Dashboards & widgets',
    order: 50,
    icon: 'dashboard',
    init: function (section) {
      var boards = [], current = null, live = [];
      var select = L.el('select', { id: 'board-select', 'aria-label': 'Dashboard' });
      var newBtn = L.el('button', { type: 'button', class: 'btn', text: 'New dashboard', id: 'board-new' });
      var delBtn = L.el('button', { type: 'button', class: 'btn btn-danger', text: 'Delete dashboard', id: 'board-delete' });
      var addBtn = L.el('button', { type: 'button', class: 'btn btn-primary', text: 'Add widget', id: 'widget-add' });
      var desc = L.el('p', { class: 'muted small', id: 'board-description' });
      var boardMsg = L.el('p', { class: 'msg', role: 'status', id: 'board-msg' });
      var grid = L.el('div', { class: 'widgets', id: 'widget-grid' });
      var state = L.el('div', { id: 'board-state' });
      var form = L.el('div', { id: 'widget-form-box' });
      var exportBox = L.el('div', { id: 'export-box' });
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'toolbar' }, [
          L.el('div', { class: 'toolbar-group board-bar grow' }, [select, desc]),
          L.el('div', { class: 'toolbar-group' }, [addBtn, newBtn, delBtn]),
          boardMsg
        ])
      ]));
      section.appendChild(form);
      section.appendChild(exportBox);
      section.appendChild(state);
      section.appendChild(grid);

      // ---- dashboards ----
      function loadBoards(selectId) {
        return L.api(D.P + 'dashboard/').then(function (r) {
          if (!r || r.status !== 'Success') throw new Error('the dashboards are not available');
          boards = r.dashboards || [];
          select.textContent = '';
          boards.forEach(function (b) { select.appendChild(option(String(b.id), b.name)); });
          var want = selectId !== undefined ? String(selectId) : current ? String(current.id) : (boards[0] ? String(boards[0].id) : '');
          if (want && boards.some(function (b) { return String(b.id) === want; })) select.value = want;
          select.hidden = delBtn.hidden = addBtn.hidden = !boards.length;
          if (!boards.length) {
            current = null;
            grid.textContent = '';
            desc.textContent = '';
            D.state(state, 'empty', 'No dashboards yet. Make one with "New dashboard", then add widgets to it.');
            return;
          }
          openBoard(select.value);
        }).catch(function (e) { D.state(state, 'error', D.failText(e)); });
      }
      select.addEventListener('change', function () { openBoard(select.value); });

      newBtn.addEventListener('click', function () {
        var name = L.el('input', { type: 'text', id: 'board-name', maxlength: '100', required: true });
        var text = L.el('input', { type: 'text', id: 'board-desc', required: true });
        var msg = L.el('p', { class: 'msg', role: 'status' });
        var ok = L.el('button', { type: 'submit', class: 'btn btn-primary', text: 'Create', id: 'board-create' });
        var cancel = L.el('button', { type: 'button', class: 'btn', text: 'Cancel' });
        var f = L.el('form', { class: 'form' }, [L.el('h2', { text: 'New dashboard' }), D.field('Name', name), D.field('Description', text), msg,
          L.el('div', { class: 'dialog-actions' }, [cancel, ok])]);
        var dlg = L.el('dialog', { id: 'board-dialog' }, [f]);
        document.body.appendChild(dlg);
        cancel.addEventListener('click', function () { dlg.close(); dlg.remove(); });
        f.addEventListener('submit', function (ev) {
          ev.preventDefault();
          L.api(D.P + 'dashboard/', { form: { name: name.value, desc: text.value } }).then(function (r) {
            if (r && r.status === 'Success') { dlg.close(); dlg.remove(); loadBoards(r.id); return; }
            D.msg(msg, r && r.reason ? r.reason : 'Give a name and a description.', 'error');
          }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
        });
        dlg.showModal();
        name.focus();
      });

      delBtn.addEventListener('click', function () {
        if (!current) return;
        D.confirm('Delete the dashboard ' + current.name + '?', 'Its widgets are deleted with it. The device data stays.', 'Delete', true).then(function (yes) {
          if (!yes) return;
          L.api(D.P + 'dashboard/delete/', { form: { id: current.id } }).then(function () { current = null; loadBoards(); })
            .catch(function (e) { D.msg(boardMsg, D.failText(e), 'error'); });
        });
      });

      // ---- widgets ----
      function openBoard(id) {
        current = boards.filter(function (b) { return String(b.id) === String(id); })[0] || null;
        desc.textContent = current ? current.description : '';
        form.textContent = '';
        exportBox.textContent = '';
        if (!current) return;
        D.state(state, 'loading');
        L.api(D.P + 'widget/?id=' + encodeURIComponent(current.id)).then(function (r) {
          if (!r || r.status !== 'Success') throw new Error('the widgets of this dashboard are not available');
          state.textContent = '';
          grid.textContent = '';
          live = [];
          (r.init || []).forEach(function (w) {
            var values = r.data && r.data[w.device] && r.data[w.device][w.topic] ? r.data[w.device][w.topic] : [];
            grid.appendChild(widgetCard(w, r.widget_extra ? r.widget_extra[w.widget_id] : {}, values));
          });
          if (!(r.init || []).length) D.state(state, 'empty', 'This dashboard has no widgets yet. "Add widget" picks a device, a topic and a value to show.');
        }).catch(function (e) { D.state(state, 'error', D.failText(e)); });
      }

      function widgetCard(w, settings, values) {
        var body = L.el('div', { class: 'widget-body' });
        var zoom = L.el('a', { class: 'btn btn-small', href: '/dashboard/' + encodeURIComponent(w.id), text: 'Zoom', title: 'Open ' + w.name + ' on a page of its own' });
        var edit = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Edit' });
        var exp = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Export' });
        var del = L.el('button', { type: 'button', class: 'btn btn-small btn-danger', text: 'Delete' });
        var el = L.el('div', { class: 'card widget', 'data-widget': String(w.id) }, [
          L.el('div', { class: 'card-head' }, [L.el('h2', { title: w.name, text: w.name }), L.el('div', { class: 'widget-actions' }, [zoom, edit, exp, del])]),
          L.el('div', { class: 'card-body', style: 'padding-bottom:0' }, [L.el('div', { class: 'widget-source', title: w.device + ' · ' + w.topic + ' · ' + w.key, text: w.device + ' · ' + w.topic + ' · ' + w.key })]),
          body
        ]);
        var drawing = null;
        // Drawn once the card is in the page, so that a chart knows its width.
        setTimeout(function () { drawing = W.draw(body, w, settings, values); }, 0);
        live.push({ w: w, update: function (payload, ms) { if (drawing) drawing.update(payload, ms); } });
        edit.addEventListener('click', function () { widgetForm(w, settings); });
        exp.addEventListener('click', function () { exportForm(w); });
        del.addEventListener('click', function () {
          D.confirm('Delete the widget ' + w.name + '?', 'Only the widget goes; the device data stays.', 'Delete', true).then(function (yes) {
            if (!yes) return;
            L.api(D.P + 'widget/delete/', { form: { id: w.id } }).then(function () { openBoard(current.id); })
              .catch(function (e) { D.msg(boardMsg, D.failText(e), 'error'); });
          });
        });
        return el;
      }

      // Live values: a received message of a widget's device and topic updates it.
      D.onFeed(function (m) {
        if (m.work !== 'recv_pub') return;
        var ms = typeof m.time === 'number' ? (m.time > 1e12 ? m.time : m.time * 1000) : Date.now();
        var payload = W.parsePayload(m.msg);
        live.forEach(function (x) { if (x.w.device === m.id && x.w.topic === m.topic) x.update(payload, ms); });
      });

      // The widget form: a new widget (w null) or an edit.
      function widgetForm(w, settings) {
        settings = settings || {};
        form.textContent = '';
        exportBox.textContent = '';
        var device = L.el('select', { id: 'widget-device' });
        var topic = L.el('select', { id: 'widget-topic' });
        var key = L.el('select', { id: 'widget-key' });
        var type = L.el('select', { id: 'widget-type' }, W.types.map(function (t) { return option(t[0], t[1]); }));
        var name = L.el('input', { type: 'text', id: 'widget-name', maxlength: '100', value: w ? w.name : '' });
        var min = L.el('input', { type: 'number', id: 'widget-min', value: settings.min !== undefined ? settings.min : 0 });
        var max = L.el('input', { type: 'number', id: 'widget-max', value: settings.max !== undefined ? settings.max : 100 });
        var unit = L.el('input', { type: 'text', id: 'widget-unit', value: settings.unit || '', maxlength: '12' });
        var msg = L.el('p', { class: 'msg', role: 'status', id: 'widget-form-msg' });
        var save = L.el('button', { type: 'button', class: 'btn btn-primary', text: w ? 'Save widget' : 'Create widget', id: 'widget-save' });
        var cancel = L.el('button', { type: 'button', class: 'btn', text: 'Cancel' });
        if (w) type.value = w.type;
        cancel.addEventListener('click', function () { form.textContent = ''; });
        function fill(sel, list, want, emptyText) {
          sel.textContent = '';
          if (!list.length) sel.appendChild(option('', emptyText));
          list.forEach(function (v) { sel.appendChild(option(v)); });
          if (want && list.indexOf(want) >= 0) sel.value = want;
        }
        function loadKeys() {
          if (!device.value || !topic.value) { fill(key, [], '', 'No values'); return Promise.resolve(); }
          return L.api(D.P + 'widget/key/?' + new URLSearchParams({ device: device.value, topic: topic.value })).then(function (r) {
            fill(key, r && r.data ? r.data : [], w && w.key, 'No values');
          });
        }
        function loadTopics() {
          if (!device.value) { fill(topic, [], '', 'No topics'); return loadKeys(); }
          return L.api(D.P + 'widget/topic/?device=' + encodeURIComponent(device.value)).then(function (r) {
            fill(topic, r && r.data ? r.data : [], w && w.topic, 'No topics published');
            return loadKeys();
          });
        }
        device.addEventListener('change', function () { loadTopics(); });
        topic.addEventListener('change', function () { loadKeys(); });
        L.api(D.P + 'widget/device/').then(function (r) {
          fill(device, r && r.data ? r.data : [], w && w.device, 'No devices yet');
          return loadTopics();
        }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
        save.addEventListener('click', function () {
          var data = JSON.stringify({ min: Number(min.value), max: Number(max.value), unit: unit.value });
          var args = { name: name.value.trim(), device: device.value, topic: topic.value, key: key.value, data: data, type: type.value };
          if (!args.name || !args.device || !args.topic || !args.key) { D.msg(msg, 'Give a title and pick a device, a topic and a value.', 'error'); return; }
          var url = D.P + (w ? 'widget/edit/' : 'widget/');
          if (w) args.widget_id = w.id; else args.id = current.id;
          L.api(url, { form: args }).then(function (r) {
            if (r && r.status === 'Success') { form.textContent = ''; openBoard(current.id); return; }
            D.msg(msg, r && r.reason ? r.reason : 'The widget was not stored.', 'error');
          }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
        });
        form.appendChild(L.el('div', { class: 'card' }, [
          L.el('div', { class: 'card-head' }, [L.el('h2', { text: w ? 'Edit widget ' + w.name : 'New widget on ' + current.name })]),
          L.el('div', { class: 'card-body detail' }, [
            L.el('div', { class: 'inline-form' }, [D.field('Title', name), D.field('Kind', type)]),
            L.el('div', { class: 'inline-form' }, [D.field('Device', device), D.field('Topic', topic), D.field('Value', key)]),
            L.el('div', { class: 'inline-form' }, [D.field('Lowest (gauge)', min), D.field('Highest (gauge)', max), D.field('Unit', unit)]),
            msg,
            L.el('div', { class: 'inline-form' }, [save, cancel])
          ])
        ]));
        name.focus();
      }

      // The export of a widget's values between two days, as a CSV file made here.
      function exportForm(w) {
        form.textContent = '';
        exportBox.textContent = '';
        var from = L.el('input', { type: 'date', id: 'export-from', value: today(-6) });
        var to = L.el('input', { type: 'date', id: 'export-to', value: today(0) });
        var go = L.el('button', { type: 'button', class: 'btn btn-primary', text: 'Download CSV', id: 'export-go' });
        var cancel = L.el('button', { type: 'button', class: 'btn', text: 'Close' });
        var msg = L.el('p', { class: 'msg', role: 'status', id: 'export-msg' });
        cancel.addEventListener('click', function () { exportBox.textContent = ''; });
        go.addEventListener('click', function () {
          D.msg(msg, 'Exporting…');
          L.api(D.P + 'widget/data_export/?' + new URLSearchParams({ device: w.device, topic: w.topic, key: w.key, gt: from.value, lt: to.value })).then(function (r) {
            if (!r || r.status !== 'Success') { D.msg(msg, 'The export failed' + (r && r.reason ? ': ' + r.reason : '') + '.', 'error'); return; }
            var rows = r.data || [];
            var blob = new Blob([W.csv(rows)], { type: 'text/csv;charset=utf-8' });
            var a = L.el('a', { href: URL.createObjectURL(blob), download: (w.name || 'widget').replace(/[^\w.-]+/g, '_') + '_' + from.value + '_' + to.value + '.csv' });
            document.body.appendChild(a);
            a.click();
            setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
            D.msg(msg, rows.length + (rows.length === 1 ? ' row' : ' rows') + ' exported' + (r.truncated ? ' (only the newest: the range holds more than one export takes)' : '') + '.', 'ok');
          }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
        });
        exportBox.appendChild(L.el('div', { class: 'card' }, [
          L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'Export ' + w.name })]),
          L.el('div', { class: 'card-body detail' }, [
            L.el('div', { class: 'inline-form' }, [D.field('From', from), D.field('To', to), go, cancel]), msg
          ])
        ]));
      }

      addBtn.addEventListener('click', function () { if (current) widgetForm(null); });
      this.load = function () { return loadBoards(); };
    },
    show: function () { this.load(); }
  });
})();
