// Rules: the stored rules in pages of 10 with delete, and a form per rule type whose condition
// and action objects are built from its fields (JSON.stringify), never typed as JSON.
// Every text from the server goes into the page as text.
(function () {
  'use strict';
  var L = window.Lumora, D = L.data, P = D.P;

  // The rule types: what a rule watches, its payload test and its reply.
  var TEST = { eq: 'equals', ne: 'differs from', lt: 'is less than', gt: 'is greater than' };
  var TYPES = [
    { type: 1, label: 'Every message of one client: fixed reply', client: true, reply: 'fixed' },
    { type: 2, label: 'Every message of one client: forward it', client: true, reply: 'forward' },
    { type: 3, label: 'Any client, payload equals: fixed reply', test: 'eq', reply: 'fixed' },
    { type: 4, label: 'Any client, payload differs: fixed reply', test: 'ne', reply: 'fixed' },
    { type: 5, label: 'Any client, payload less than: fixed reply', test: 'lt', reply: 'fixed' },
    { type: 6, label: 'Any client, payload greater than: fixed reply', test: 'gt', reply: 'fixed' },
    { type: 71, label: 'Any client, payload equals: forward it', test: 'eq', reply: 'forward' },
    { type: 72, label: 'Any client, payload differs: forward it', test: 'ne', reply: 'forward' },
    { type: 73, label: 'Any client, payload less than: forward it', test: 'lt', reply: 'forward' },
    { type: 74, label: 'Any client, payload greater than: forward it', test: 'gt', reply: 'forward' },
    { type: 8, label: 'One client, payload equals: fixed reply', client: true, test: 'eq', reply: 'fixed' },
    { type: 9, label: 'One client, payload differs: fixed reply', client: true, test: 'ne', reply: 'fixed' },
    { type: 10, label: 'One client, payload less than: fixed reply', client: true, test: 'lt', reply: 'fixed' },
    { type: 11, label: 'One client, payload greater than: fixed reply', client: true, test: 'gt', reply: 'fixed' },
    { type: 81, label: 'One client, payload equals: forward it', client: true, test: 'eq', reply: 'forward' },
    { type: 82, label: 'One client, payload differs: forward it', client: true, test: 'ne', reply: 'forward' },
    { type: 83, label: 'One client, payload less than: forward it', client: true, test: 'lt', reply: 'forward' },
    { type: 84, label: 'One client, payload greater than: forward it', client: true, test: 'gt', reply: 'forward' },
    { type: 50, label: 'Timer: a fixed message to one device at set times', timer: true }
  ];
  var DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

  function typeOf(n) { return TYPES.filter(function (t) { return t.type === Number(n); })[0]; }
  function isNumber(text) { return /^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$/.test(text); }
  function two(n) { return (n < 10 ? '0' : '') + n; }

  // "When" and "then" texts of a stored rule.
  function describe(r) {
    var t = typeOf(r.ruleType), c = r.condition || {}, a = r.action || {};
    if (!t) return { when: 'Rule type ' + r.ruleType, then: '' };
    if (t.timer) {
      var at = (c.hour === '*' ? 'every hour' : c.hour) + ':' + (c.minute === '*' ? 'every 5 min' : c.minute);
      var days = c.day_of_week === '*' ? 'every day' : String(c.day_of_week).split(',').map(function (d) { return DAYS[Number(d)] || d; }).join(', ');
      var range = c.start_date === '*' && c.end_date === '*' ? '' : ' from ' + c.start_date + ' to ' + c.end_date;
      return { when: 'At ' + at + ', ' + days + range, then: 'Send "' + c.msg + '" on ' + c.topic + ' to ' + c.publisher };
    }
    var who = t.client ? c.publisher : 'any client';
    var topic = c.publishedtopic === '' ? 'any topic' : c.publishedtopic;
    var when = who + ' publishes on ' + topic + (t.test ? ' and the payload ' + TEST[t.test] + ' ' + c.publishedmsg : '');
    var then = t.reply === 'fixed' ? 'Publish "' + a.forwardingmsg + '" on ' + a.forwardingtopic : 'Forward the payload to ' + a.forwardingtopic;
    return { when: when, then: then };
  }

  L.registerTab({
    id: 'rules',
    title: 'Rules',
    order: 70,
    icon: 'rules',
    init: function (section) {
      var page = 1;
      var listBox = L.el('div', { id: 'rules-state' });
      var table = D.table(['Id', 'Kind', 'When', 'Then', ''], 'rules-table');
      table.tbody.id = 'rule-rows';
      var pager = D.pager(function (p) { load(p); }, 'rules');

      // ---- the form ----
      var kindSel = L.el('select', { id: 'rule-kind', 'aria-label': 'Kind of rule' },
        TYPES.map(function (t) { return L.el('option', { value: String(t.type), text: t.label }); }));
      function text(id, attrs) {
        var a = { type: 'text', id: id, autocomplete: 'off' };
        Object.keys(attrs || {}).forEach(function (k) { a[k] = attrs[k]; });
        return L.el('input', a);
      }
      var f = {
        publisher: text('rule-publisher'), publishedtopic: text('rule-topic'), publishedmsg: text('rule-value'),
        forwardingtopic: text('rule-target'), forwardingmsg: text('rule-reply'),
        tClient: text('rule-timer-client'), tTopic: text('rule-timer-topic'), tMsg: text('rule-timer-msg'),
        tUser: text('rule-timer-user', { placeholder: '(none)' }),
        hour: L.el('select', { id: 'rule-hour', 'aria-label': 'Hour' }, [L.el('option', { value: '*', text: 'Every hour' })].concat(
          Array.from({ length: 24 }, function (_, i) { return L.el('option', { value: two(i), text: two(i) }); }))),
        minute: L.el('select', { id: 'rule-minute', 'aria-label': 'Minute' }, [L.el('option', { value: '*', text: 'Every 5 minutes' })].concat(
          Array.from({ length: 60 }, function (_, i) { return L.el('option', { value: two(i), text: two(i) }); }))),
        start: L.el('input', { type: 'date', id: 'rule-start', 'aria-label': 'First day' }),
        end: L.el('input', { type: 'date', id: 'rule-end', 'aria-label': 'Last day' })
      };
      var days = DAYS.map(function (d, i) {
        var box = L.el('input', { type: 'checkbox', id: 'rule-day-' + i, value: String(i) });
        return { box: box, el: L.el('label', { class: 'check', for: box.id }, [box, d]) };
      });
      var fields = {
        publisher: D.field('Client id of the publisher', f.publisher),
        publishedtopic: D.field('Topic it publishes on', f.publishedtopic),
        publishedmsg: D.field('Payload value', f.publishedmsg),
        forwardingtopic: D.field('Publish on topic', f.forwardingtopic),
        forwardingmsg: D.field('Reply message', f.forwardingmsg),
        tClient: D.field('Client id of the device', f.tClient), tTopic: D.field('Topic', f.tTopic),
        tMsg: D.field('Message', f.tMsg), tUser: D.field('User name (optional)', f.tUser),
        hour: D.field('Hour', f.hour), minute: D.field('Minute', f.minute),
        start: D.field('First day (empty: no limit)', f.start), end: D.field('Last day (empty: no limit)', f.end),
        days: L.el('fieldset', { class: 'days' }, [L.el('legend', { text: 'Days (none: every day)' })].concat(days.map(function (d) { return d.el; })))
      };
      var hint = L.el('p', { class: 'muted small', id: 'rule-hint' });
      var msg = L.el('p', { class: 'msg', id: 'rule-msg', role: 'status' });
      var form = L.el('form', { class: 'rule-form', id: 'rule-form' }, [D.field('Kind of rule', kindSel), hint].concat(
        Object.keys(fields).map(function (k) { return fields[k]; })).concat([
        L.el('div', { class: 'field' }, [L.el('button', { type: 'submit', class: 'btn btn-primary', id: 'rule-create', text: 'Create rule' })])]));

      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'New rule' })]),
        L.el('div', { class: 'card-body detail' }, [form, msg])
      ]));
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'Rules' })]),
        listBox, table.el, pager.el
      ]));

      function shape() {
        var t = typeOf(kindSel.value);
        var show = function (k, on) { fields[k].hidden = !on; };
        ['tClient', 'tTopic', 'tMsg', 'tUser', 'hour', 'minute', 'start', 'end', 'days'].forEach(function (k) { show(k, !!t.timer); });
        show('publisher', !t.timer && !!t.client);
        show('publishedtopic', !t.timer);
        show('publishedmsg', !t.timer && !!t.test);
        show('forwardingtopic', !t.timer);
        show('forwardingmsg', !t.timer && t.reply === 'fixed');
        hint.textContent = t.timer ? 'The message goes to the device only while it is connected, with the QoS of its subscription to the topic.'
          : (t.client ? 'An empty topic watches every topic of this client. ' : '') +
            (t.test === 'lt' || t.test === 'gt' ? 'The payload and the value are compared as numbers.' :
             t.test ? 'A number value is compared as a number, any other as text.' : '') +
            (t.reply === 'forward' ? ' The received payload is published unchanged on the target topic.' : '');
      }
      kindSel.addEventListener('change', function () { D.msg(msg, ''); shape(); });
      shape();

      // The condition and action of the form, or the reason it cannot be sent.
      function build() {
        var t = typeOf(kindSel.value);
        if (t.timer) {
          var picked = days.filter(function (d) { return d.box.checked; }).map(function (d) { return d.box.value; });
          var c = { publisher: f.tClient.value.trim(), topic: f.tTopic.value.trim(), msg: f.tMsg.value,
                    hour: f.hour.value, minute: f.minute.value,
                    start_date: f.start.value || '*', end_date: f.end.value || '*',
                    day_of_week: picked.length && picked.length < 7 ? picked.join(',') : '*' };
          if (!c.publisher || !c.topic || !c.msg) return 'Give the device, the topic and the message.';
          if ((c.start_date === '*') !== (c.end_date === '*')) return 'Give both days, or neither.';
          if (c.start_date !== '*' && c.start_date > c.end_date) return 'The first day comes after the last.';
          return { condition: c, action: { username: f.tUser.value.trim() } };
        }
        var cond = { publishedtopic: f.publishedtopic.value.trim() };
        if (t.client) {
          cond.publisher = f.publisher.value.trim();
          if (!cond.publisher) return 'Give the client id of the publisher.';
        } else if (!cond.publishedtopic) return 'Give the topic to watch.';
        if (t.test) {
          cond.publishedmsg = f.publishedmsg.value.trim();
          if (!cond.publishedmsg) return 'Give the payload value to compare with.';
          if ((t.test === 'lt' || t.test === 'gt') && !isNumber(cond.publishedmsg)) return 'This kind compares numbers: give a number.';
        }
        var act = { forwardingtopic: f.forwardingtopic.value.trim(), forwardingmsg: t.reply === 'fixed' ? f.forwardingmsg.value : '' };
        if (!act.forwardingtopic) return 'Give the topic to publish on.';
        if (t.reply === 'fixed' && !act.forwardingmsg) return 'Give the reply message.';
        return { condition: cond, action: act };
      }

      form.addEventListener('submit', function (ev) {
        ev.preventDefault();
        var r = build();
        if (typeof r === 'string') { D.msg(msg, r, 'error'); return; }
        L.api(P + 'ruleengine/', { form: { condition: JSON.stringify(r.condition), action: JSON.stringify(r.action), rule_type: kindSel.value } }).then(function (res) {
          if (res && res.status === 'Success') {
            var id = res.rules && res.rules[0] ? res.rules[0].id : '';
            D.msg(msg, 'Created rule ' + id + '. It is in effect now.', 'ok');
            load(page);
          } else {
            D.msg(msg, 'Not created: the broker could not use this rule (' + (res && res.reason ? res.reason : 'refused') + ').', 'error');
          }
        }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
      });

      function row(r) {
        var d = describe(r), t = typeOf(r.ruleType);
        var del = L.el('button', { type: 'button', class: 'btn btn-small btn-danger', text: 'Delete', 'aria-label': 'Delete rule ' + r.id });
        del.addEventListener('click', function () {
          D.confirm('Delete rule ' + r.id + '?', d.when + ' — ' + d.then, 'Delete', true).then(function (yes) {
            if (!yes) return;
            L.api(P + 'ruleengine/delete/', { form: { rule_id: String(r.id) } }).then(function (res) {
              if (res && res.status === 'Success') { D.msg(msg, 'Deleted rule ' + r.id + '.', 'ok'); load(page); }
              else D.msg(msg, 'Rule ' + r.id + ' was not deleted.', 'error');
            }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
          });
        });
        return L.el('tr', { 'data-rule': String(r.id) }, [D.cell(r.id, 'nowrap'), D.cell(t ? t.label : 'Type ' + r.ruleType),
          D.cell(d.when), D.cell(d.then), L.el('td', {}, [L.el('div', { class: 'actions' }, [del])])]);
      }

      function load(p) {
        D.state(listBox, 'loading');
        return L.api(P + 'ruleengine/?page=' + p).then(function (r) {
          if (!r || r.status !== 'Success') throw new Error('the rules could not be read');
          if (r.pages && p > r.pages) return load(r.pages);
          page = p;
          listBox.textContent = '';
          table.set((r.rules || []).map(row));
          pager.set(page, r.pages);
          if (!(r.rules || []).length) D.state(listBox, 'empty', 'No rules yet. A rule publishes a reply when a client publishes on a topic, or sends a message at set times.');
        }).catch(function (e) { D.state(listBox, 'error', D.failText(e)); });
      }
      this.reload = function () { return load(page); };
    },
    show: function () { this.reload(); }
  });
})();
