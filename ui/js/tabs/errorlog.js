// Error log: the errors the broker recorded for clients, newest first, in pages of 10. While
// shown it follows the broker on its own, on the page the user is on.
(function () {
  'use strict';
  var L = window.Lumora, D = L.data;

  var following = D.refreshedWhileShown(10000);

  L.registerTab({
    id: 'errors',
    title: 'Error log',
    order: 40,
    icon: 'error',
    init: function (section) {
      var page = 1;
      var box = L.el('div', { id: 'error-state' });
      var table = D.table(['Time', 'Error', 'Details', 'Client', 'Address']);
      table.tbody.id = 'error-rows';
      var pager = D.pager(function (p) { page = p; load(); }, 'error');
      var refresh = L.el('button', { type: 'button', class: 'btn', text: 'Refresh', id: 'error-refresh' });
      refresh.addEventListener('click', function () { load(); });
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'toolbar' }, [L.el('div', { class: 'toolbar-group grow' }, [L.el('span', { class: 'muted', text: 'Protocol and access errors of clients, as the broker reported them.' })]),
          L.el('div', { class: 'toolbar-group' }, [refresh])]),
        box, table.el, pager.el
      ]));
      function load() {
        if (!table.tbody.children.length) D.state(box, 'loading');
        return L.api(D.P + 'errorlog/?page=' + page).then(function (r) {
          if (!r || r.status !== 'Success') throw new Error('the error log is not available');
          box.textContent = '';
          pager.set(page, r.page);
          if (page > 1 && r.page && page > r.page) { page = r.page; return load(); }
          table.set(r.errors.map(function (e) {
            return L.el('tr', {}, [D.cell(D.sec(e.time), 'nowrap'), L.el('td', {}, [L.el('span', { class: 'pill ev-error', text: e.error })]),
              D.cell(e.details, 'trunc details'), D.cell(e.client_id, 'trunc mono'), D.cell(e.ip, 'nowrap')]);
          }));
          table.el.hidden = !r.errors.length;
          if (!r.errors.length) D.state(box, 'empty', 'No errors recorded. Good.');
        }).catch(function (e) { table.el.hidden = true; D.state(box, 'error', D.failText(e)); });
      }
      this.load = load;
    },
    show: following.show,
    hide: following.hide
  });
})();
