// Topics: the topic list with a search, and for one topic its message counts, its publishers
// and subscribers by connection state, and a form to send a message to its subscribers. The
// broker's topic list also holds the subscription filters devices used ("+" and "#"): they are
// marked as filters, list the clients subscribed with them, and get no send form (a message
// goes to a topic, never to a filter).
(function () {
  'use strict';
  var L = window.Lumora, D = L.data;
  var ROWS = 10;

  function isFilter(name) { return /[+#]/.test(name); }

  // A paged list of the clients of a topic (publishers or subscribers) with a state filter.
  function clients(route, title, topicId, idPrefix) {
    var offset = 0, selector = '2';
    var select = L.el('select', { id: idPrefix + '-state', 'aria-label': title + ' by state' }, [
      L.el('option', { value: '2', text: 'All' }), L.el('option', { value: '1', text: 'Connected' }), L.el('option', { value: '0', text: 'Disconnected' })
    ]);
    var box = L.el('div', { id: idPrefix + '-list' });
    var pager = D.pager(function (p) { offset = (p - 1) * ROWS; load(); }, idPrefix);
    var countEl = L.el('span', { class: 'muted small', id: idPrefix + '-count' });
    select.addEventListener('change', function () { selector = select.value; offset = 0; load(); });
    function load() {
      D.state(box, 'loading');
      L.api(route + '?' + new URLSearchParams({ topicId: topicId, offset: offset, status: selector })).then(function (r) {
        if (!r || !r.data) throw new Error('the list is not available');
        box.textContent = '';
        countEl.textContent = r.count + (Number(r.count) === 1 ? ' client' : ' clients');
        pager.set(offset / ROWS + 1, Math.ceil(Number(r.count) / ROWS));
        if (!r.data.length) { D.state(box, 'empty', 'None.'); return; }
        var t = D.table(['Client', 'Address', 'State', 'Last change']);
        t.set(r.data.map(function (c) {
          return L.el('tr', {}, [D.cell(c.id, 'trunc mono'), D.cell(c.ip, 'nowrap'),
            L.el('td', {}, [L.el('span', { class: 'badge ' + (c.status === 'Active' ? 'badge-ok' : 'badge-off'), text: c.status === 'Active' ? 'Connected' : 'Disconnected' })]),
            D.cell(D.ms(c.time), 'nowrap')]);
        }));
        box.appendChild(t.el);
      }).catch(function (e) { D.state(box, 'error', D.failText(e)); });
    }
    load();
    return L.el('div', { class: 'card' }, [L.el('div', { class: 'card-head' }, [L.el('h2', { text: title }), countEl, select]), box, pager.el]);
  }

  L.registerTab({
    id: 'topics',
    title: 'Topics',
    order: 30,
    icon: 'topics',
    init: function (section) {
      var offset = 0, text = '', selected = null;
      var search = L.el('input', { type: 'search', id: 'topic-search', placeholder: 'Search topics', 'aria-label': 'Search topics' });
      var count = L.el('span', { class: 'muted small', id: 'topic-count' });
      var box = L.el('div', { id: 'topic-list-state' });
      var table = D.table(['Topic']);
      table.tbody.id = 'topic-rows';
      var pager = D.pager(function (p) { offset = (p - 1) * ROWS; load(); }, 'topic');
      var detail = L.el('div', { class: 'detail', id: 'topic-detail', hidden: true });
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'toolbar' }, [L.el('div', { class: 'toolbar-group grow' }, [search]), L.el('div', { class: 'toolbar-group' }, [count])]),
        box, table.el, pager.el
      ]));
      section.appendChild(detail);

      function load() {
        // The topic page sends its own LIKE pattern; '%' and '_' keep their meaning.
        var pattern = text ? '%' + text + '%' : '';
        if (!table.tbody.children.length) D.state(box, 'loading');
        return L.api('/getTopicList?' + new URLSearchParams({ offset: offset, searchCont: pattern })).then(function (r) {
          if (!r || !r.data || (r.status && r.status !== 'Success')) throw new Error('the topic list is not available');
          box.textContent = '';
          count.textContent = r.topicCount + (Number(r.topicCount) === 1 ? ' topic' : ' topics');
          pager.set(offset / ROWS + 1, Math.ceil(Number(r.topicCount) / ROWS));
          table.set(r.data.map(function (t) {
            return L.el('tr', { 'data-topic': t.name, class: t.id === (selected && selected.id) ? 'selected' : '' }, [L.el('td', { class: 'trunc' }, [
              L.el('button', { type: 'button', class: 'link-btn mono', title: t.name, text: t.name, onclick: function () { open(t); } }),
              isFilter(t.name) ? L.el('span', { class: 'pill ev-subscribe filter-mark', text: 'filter' }) : null
            ])]);
          }));
          table.el.hidden = !r.data.length;
          if (!r.data.length) D.state(box, 'empty', text ? 'No topic matches this search.' : 'No topics yet: they appear once a device publishes or subscribes.');
        }).catch(function (e) { table.el.hidden = true; D.state(box, 'error', D.failText(e)); });
      }
      search.addEventListener('input', D.debounce(function () { text = search.value.trim(); offset = 0; load(); }, 300));

      function open(t) {
        selected = t;
        Array.prototype.forEach.call(table.tbody.children, function (tr) { tr.classList.toggle('selected', tr.getAttribute('data-topic') === t.name); });
        detail.hidden = false;
        detail.textContent = '';
        var close = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Close', onclick: function () { detail.hidden = true; selected = null; } });
        if (isFilter(t.name)) {
          detail.appendChild(L.el('div', { class: 'card' }, [
            L.el('div', { class: 'card-head' }, [L.el('div', { class: 'detail-title' }, [
              L.el('h2', { class: 'mono', id: 'topic-title', title: t.name, text: t.name }),
              L.el('span', { class: 'pill ev-subscribe', id: 'topic-kind', text: 'Subscription filter' })]), close]),
            L.el('p', { class: 'card-body muted', id: 'topic-filter-note', text: 'Devices subscribe with this filter; "+" stands for one topic level, "#" for any number of levels at the end. Messages are published to topics, never to a filter: open a topic it matches to see its messages or to send one.' })
          ]));
          detail.appendChild(clients('/getTopicSubscriber', 'Subscribed with this filter', t.id, 'subscribers'));
          return;
        }
        var total = L.el('div', { class: 'kpi-value', id: 'topic-total', text: '–' });
        var hour = L.el('div', { class: 'kpi-value', id: 'topic-hour', text: '–' });
        detail.appendChild(L.el('div', { class: 'card' }, [
          L.el('div', { class: 'card-head' }, [L.el('h2', { class: 'mono', id: 'topic-title', title: t.name, text: t.name }), close]),
          L.el('div', { class: 'card-body kpis' }, [
            L.el('div', {}, [L.el('div', { class: 'kpi-label', text: 'Messages received' }), total]),
            L.el('div', {}, [L.el('div', { class: 'kpi-label', text: 'In the last hour' }), hour])
          ])
        ]));
        L.api('/getTopicMessageCount?topicId=' + encodeURIComponent(t.id)).then(function (r) {
          if (r) { total.textContent = r.recvMsgCnt; hour.textContent = r.recvHrMsgCnt; }
        }).catch(function () { total.textContent = '?'; });
        detail.appendChild(L.el('div', { class: 'grid-2' }, [
          clients('/getTopicPublisher', 'Publishers', t.id, 'publishers'),
          clients('/getTopicSubscriber', 'Subscribers (by their filters)', t.id, 'subscribers')
        ]));
        detail.appendChild(sendForm(t.name));
      }

      function sendForm(topicName) {
        var message = L.el('textarea', { id: 'topic-message', placeholder: 'message' });
        var qos = L.el('select', { id: 'topic-qos' }, [0, 1, 2].map(function (q) { return L.el('option', { value: String(q), text: 'QoS ' + q }); }));
        var retain = L.el('input', { type: 'checkbox', id: 'topic-retain' });
        var send = L.el('button', { type: 'button', class: 'btn btn-primary', text: 'Send to subscribers', id: 'topic-send' });
        var msg = L.el('p', { class: 'msg', role: 'status', id: 'topic-send-msg' });
        send.addEventListener('click', function () {
          if (!message.value) { D.msg(msg, 'Message: give the message to send.', 'error'); message.focus(); return; }
          L.api(D.P + 'topic/send_command/', { form: { device: 'sendall_api', topic: topicName, message: message.value, QoS: qos.value, retain: retain.checked ? '1' : '0' } }).then(function (r) {
            if (!r || typeof r.status !== 'string') { D.msg(msg, 'Message: give the message to send.', 'error'); return; }
            var ok = r.status.indexOf('Message is sent') === 0;
            D.msg(msg, ok ? 'Sent to the subscribers of ' + topicName + '.'
              : 'Not delivered: the broker refused the message (the publish limit of this interval is reached, or the broker is not running). The error log says which.', ok ? 'ok' : 'error');
          }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
        });
        return L.el('div', { class: 'card' }, [L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'Send to this topic' })]),
          L.el('div', { class: 'card-body detail' }, [
            L.el('div', { class: 'inline-form' }, [D.field('Message', message), D.field('QoS', qos),
              L.el('label', { class: 'check', for: 'topic-retain' }, [retain, 'Retain']), send]),
            msg
          ])]);
      }
      this.load = load;
    },
    show: function () { this.load(); }
  });
})();
