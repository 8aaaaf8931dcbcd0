// Security: the MQTT credentials of default device authentication (list, add, change the client
// ids, delete) and the topic access rules of user names and client ids (allow or deny lists of
// topic filters). Banners tell when device authentication or topic access rules are off.
// Every text from the server goes into the page as text.
(function () {
  'use strict';
  var L = window.Lumora, D = L.data, P = D.P;

  // The stored pattern-list text (a JSON array) as "a, b".
  function patterns(text) {
    try {
      var list = JSON.parse(text);
      if (Array.isArray(list)) return list.join(', ');
    } catch (e) { /* shown as stored */ }
    return String(text || '');
  }

  function input(id, attrs) {
    var a = { type: 'text', id: id, autocomplete: 'off' };
    Object.keys(attrs || {}).forEach(function (k) { a[k] = attrs[k]; });
    return L.el('input', a);
  }

  function accessSelect(id, label) {
    return L.el('select', { id: id, 'aria-label': label }, [
      L.el('option', { value: 'allow', text: 'Allow only these topics' }),
      L.el('option', { value: 'deny', text: 'Deny these topics' })
    ]);
  }

  function accessBadge(access, topics) {
    var allow = access === 'allow';
    return L.el('div', { class: 'acl-cell' }, [
      L.el('span', { class: 'badge ' + (allow ? 'badge-ok' : 'badge-deny'), text: allow ? 'Allow' : 'Deny' }),
      L.el('span', { class: 'mono acl-topics', title: topics, text: topics })
    ]);
  }

  L.registerTab({
    id: 'security',
    title: 'Security',
    order: 60,
    icon: 'key',
    init: function (section) {
      var banners = L.el('div', { id: 'security-banners', class: 'detail' });
      section.appendChild(banners);

      // ---- credentials ----
      var credBox = L.el('div', { id: 'cred-state' });
      var credTable = D.table(['User name', 'Client ids', ''], 'cred-table');
      credTable.tbody.id = 'cred-rows';
      var user = input('cred-user', { required: true });
      var pass = input('cred-password', { type: 'password', required: true, autocomplete: 'new-password' });
      var clients = input('cred-clients', { placeholder: '* (any client id)' });
      var addMsg = L.el('p', { class: 'msg', id: 'cred-msg', role: 'status' });
      var addForm = L.el('form', { class: 'inline-form', id: 'cred-form' }, [
        D.field('MQTT user name', user), D.field('Password', pass),
        D.field('Client ids (comma-separated, * and . as in patterns)', clients),
        L.el('button', { type: 'submit', class: 'btn btn-primary', id: 'cred-add', text: 'Add credential' })
      ]);
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'MQTT credentials' })]),
        L.el('div', { class: 'card-body detail' }, [
          L.el('p', { class: 'muted small', text: 'A device logs in with a user name and password, from one of the client ids listed with it. A password cannot be changed here: delete the credential and add it again with the new password.' }),
          addForm, addMsg
        ]),
        credBox, credTable.el
      ]));

      // ---- access rules ----
      var kind = 'username';
      var tabUser = L.el('button', { type: 'button', role: 'tab', id: 'acl-by-user', 'aria-selected': 'true', text: 'By user name' });
      var tabClient = L.el('button', { type: 'button', role: 'tab', id: 'acl-by-client', 'aria-selected': 'false', text: 'By client id' });
      var aclBox = L.el('div', { id: 'acl-state' });
      var aclTable = D.table(['Name', 'Publish', 'Subscribe', 'Changed', ''], 'acl-table');
      aclTable.tbody.id = 'acl-rows';
      var aclName = input('acl-name', { required: true, list: 'acl-suggest' });
      var suggest = L.el('datalist', { id: 'acl-suggest' });
      var pubAccess = accessSelect('acl-pub-access', 'Publish access');
      var pubTopics = input('acl-pub-topics', { placeholder: '# (every topic)' });
      var subAccess = accessSelect('acl-sub-access', 'Subscribe access');
      var subTopics = input('acl-sub-topics', { placeholder: '# (every topic)' });
      var nameLabel = L.el('label', { for: 'acl-name', text: 'MQTT user name' });
      var aclMsg = L.el('p', { class: 'msg', id: 'acl-msg', role: 'status' });
      var aclForm = L.el('form', { class: 'acl-form', id: 'acl-form' }, [
        L.el('div', { class: 'field' }, [nameLabel, aclName, suggest]),
        D.field('Publishing', pubAccess), D.field('Publish topic filters (comma-separated)', pubTopics),
        D.field('Subscribing', subAccess), D.field('Subscribe topic filters (comma-separated)', subTopics),
        L.el('div', { class: 'field acl-save' }, [L.el('button', { type: 'submit', class: 'btn btn-primary', id: 'acl-save', text: 'Save access rule' })])
      ]);
      var aclTabList = L.el('div', { class: 'subtabs', 'aria-label': 'Rules of' }, [tabUser, tabClient]);
      var aclPanel = L.el('div', { id: 'acl-panel' }, [
        L.el('div', { class: 'card-body detail' }, [
          L.el('p', { class: 'muted small', id: 'acl-help', text: 'A rule of a client id wins over the rule of its user name. An allow list lets a device use only the topics its filters match; a deny list refuses exactly those. Every new credential starts with allow #.' }),
          aclForm, aclMsg
        ]),
        aclBox, aclTable.el
      ]);
      section.appendChild(L.el('div', { class: 'card' }, [
        L.el('div', { class: 'card-head' }, [L.el('h2', { text: 'Topic access rules' })]),
        aclTabList, aclPanel
      ]));

      var credentials = [];

      // A refused credential change in the words of the form: which field, and what to do.
      function credentialFailure(r, name) {
        var why = r && r['status-reason'] ? r['status-reason'] : '';
        if (why === 'Auth Key Already Found')
          return 'User name: ' + name + ' already has a credential. Choose another user name, or change the client ids of ' + name + ' in the list below.';
        if (why === 'Invalid parameter')
          return 'Not saved: give a user name, a password and client ids without blanks (the inter-broker account cannot be changed here).';
        return 'Not saved: the broker refused the change' + (why ? ' (' + why + ')' : '') + '.';
      }

      function bannersShow() {
        return L.api(P + 'auth_check/').then(function (r) {
          banners.textContent = '';
          if (!r.authentication)
            banners.appendChild(L.el('p', { class: 'notice warn', id: 'auth-banner', text: 'Default device authentication is off (DEVICE_AUTHENTICATION in mqtt.conf): the credentials here are stored, but the broker does not ask devices for them.' }));
          if (!r.acl)
            banners.appendChild(L.el('p', { class: 'notice warn', id: 'acl-banner', text: 'Topic access rules are off (TOPIC_ACL in mqtt.conf): the rules here are stored, but the broker does not apply them.' }));
        }).catch(function (e) { D.state(banners, 'error', D.failText(e)); });
      }

      function credRow(c) {
        var edit = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Change client ids', 'aria-label': 'Change the client ids of ' + c.username });
        var rule = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Access rule', 'aria-label': 'Edit the access rule of ' + c.username });
        var del = L.el('button', { type: 'button', class: 'btn btn-small btn-danger', text: 'Delete', 'aria-label': 'Delete ' + c.username });
        var cell = L.el('td', { class: 'mono', title: patterns(c.clients), text: patterns(c.clients) });
        var tr = L.el('tr', { 'data-user': c.username }, [D.cell(c.username, 'mono nowrap'), cell,
          L.el('td', { class: 'nowrap' }, [L.el('div', { class: 'actions' }, [edit, rule, del])])]);
        edit.addEventListener('click', function () {
          var box = input('cred-edit-clients', { value: patterns(c.clients), 'aria-label': 'New client ids of ' + c.username });
          var save = L.el('button', { type: 'button', class: 'btn btn-small btn-primary', text: 'Save', id: 'cred-edit-save' });
          var cancel = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Cancel' });
          var msg = L.el('span', { class: 'msg' });
          cell.textContent = '';
          cell.appendChild(L.el('div', { class: 'conf-value' }, [box, save, cancel]));
          cell.appendChild(msg);
          box.focus();
          cancel.addEventListener('click', loadCredentials);
          save.addEventListener('click', function () {
            var problem = D.clientIdsProblem(box.value);
            if (problem) { D.msg(msg, problem, 'error'); box.focus(); return; }
            // The stored password stays; the route needs a non-empty one to accept the change.
            L.api(P + 'auth/', { form: { auth_key: c.username, auth_token: '-', auth_clients: box.value, is_update: '1' } }).then(function (r) {
              if (r && r.status === 'Success') loadCredentials();
              else D.msg(msg, credentialFailure(r, c.username), 'error');
            }).catch(function (e) { D.msg(msg, D.failText(e), 'error'); });
          });
        });
        rule.addEventListener('click', function () {
          select('username');
          aclName.value = c.username;
          fillFrom(c.username);
          aclName.scrollIntoView({ block: 'center' });
          aclName.focus();
        });
        del.addEventListener('click', function () {
          D.confirm('Delete ' + c.username + '?', 'Devices that log in as ' + c.username + ' are refused from now on, and its access rule goes with it.', 'Delete', true).then(function (yes) {
            if (!yes) return;
            L.api(P + 'auth/delete/', { form: { auth_id: String(c.id) } }).then(function (r) {
              if (r && r.status === 'Success') { D.msg(addMsg, 'Deleted ' + c.username + '.', 'ok'); reload(); }
              else D.msg(addMsg, 'Not deleted: ' + (r && r['status-reason'] ? r['status-reason'] : 'refused') + '.', 'error');
            }).catch(function (e) { D.msg(addMsg, D.failText(e), 'error'); });
          });
        });
        return tr;
      }

      function loadCredentials() {
        D.state(credBox, 'loading');
        return L.api(P + 'auth/').then(function (r) {
          if (!r || r.status !== 'Success') throw new Error(r && r.reason ? r.reason : 'the credentials are not available');
          credentials = r.auth || [];
          credBox.textContent = '';
          credTable.set(credentials.map(credRow));
          if (!credentials.length) D.state(credBox, 'empty', 'No MQTT credentials yet. Add one above.');
          if (kind === 'username') suggestions();
        }).catch(function (e) { D.state(credBox, 'error', D.failText(e)); });
      }

      addForm.addEventListener('submit', function (ev) {
        ev.preventDefault();
        if (!user.value.trim()) { D.msg(addMsg, 'User name: give the MQTT user name devices log in with.', 'error'); user.focus(); return; }
        if (!pass.value) { D.msg(addMsg, 'Password: give the password devices log in with.', 'error'); pass.focus(); return; }
        if (clients.value.trim()) {
          var problem = D.clientIdsProblem(clients.value);
          if (problem) { D.msg(addMsg, problem, 'error'); clients.focus(); return; }
        }
        var form = { auth_key: user.value.trim(), auth_token: pass.value };
        if (clients.value.trim()) form.auth_clients = clients.value;
        L.api(P + 'auth/', { form: form }).then(function (r) {
          if (r && r.status === 'Success') {
            D.msg(addMsg, 'Added ' + r.auth_key + '.', 'ok');
            user.value = ''; pass.value = ''; clients.value = '';
            reload();
          } else {
            D.msg(addMsg, credentialFailure(r, form.auth_key), 'error');
          }
        }).catch(function (e) { D.msg(addMsg, D.failText(e), 'error'); });
      });

      // ---- access rules ----
      var rules = [];

      function select(k) {
        kind = k;
        aclTabs.select(k === 'username' ? 0 : 1);
        nameLabel.textContent = k === 'username' ? 'MQTT user name' : 'Client id';
        aclName.value = '';
        D.msg(aclMsg, '');
        suggestions();
        loadRules();
      }
      var aclTabs = D.tablist(aclTabList, [tabUser, tabClient], aclPanel, function (i) { select(i === 0 ? 'username' : 'device_id'); });

      function suggestions() {
        suggest.textContent = '';
        var add = function (names) {
          names.forEach(function (n) { suggest.appendChild(L.el('option', { value: n })); });
        };
        if (kind === 'username') add(credentials.map(function (c) { return c.username; }));
        else L.api(P + 'devices_for_acl').then(function (r) { if (r && Array.isArray(r.reason)) add(r.reason); }).catch(function () {});
      }

      function fillFrom(name) {
        var r = rules.filter(function (x) { return x[kind] === name; })[0];
        pubAccess.value = r ? r.publish_access : 'allow';
        pubTopics.value = r ? r.publish_topics : '';
        subAccess.value = r ? r.subscribe_access : 'allow';
        subTopics.value = r ? r.subscribe_topics : '';
      }

      function ruleRow(r) {
        var name = r[kind];
        var edit = L.el('button', { type: 'button', class: 'btn btn-small', text: 'Edit', 'aria-label': 'Edit the rule of ' + name });
        var del = L.el('button', { type: 'button', class: 'btn btn-small btn-danger', text: 'Delete', 'aria-label': 'Delete the rule of ' + name });
        edit.addEventListener('click', function () {
          aclName.value = name;
          fillFrom(name);
          aclName.focus();
        });
        del.addEventListener('click', function () {
          var after = kind === 'device_id' ? 'The rule of its user name applies to this client again.' : 'Devices of this user name are refused every topic until it has a rule again (while topic access rules are on).';
          D.confirm('Delete the rule of ' + name + '?', after, 'Delete', true).then(function (yes) {
            if (!yes) return;
            var form = {}; form[kind] = name;
            L.api(P + 'topic_acl', { method: 'DELETE', form: form }).then(function (res) {
              if (res && res.status === 'Success') { D.msg(aclMsg, 'Deleted the rule of ' + name + '.', 'ok'); loadRules(); }
              else D.msg(aclMsg, 'Not deleted: ' + (res && res.reason ? res.reason : 'refused') + '.', 'error');
            }).catch(function (e) { D.msg(aclMsg, D.failText(e), 'error'); });
          });
        });
        return L.el('tr', { 'data-name': name }, [D.cell(name, 'mono nowrap'),
          L.el('td', {}, [accessBadge(r.publish_access, r.publish_topics)]),
          L.el('td', {}, [accessBadge(r.subscribe_access, r.subscribe_topics)]),
          D.cell(D.sec(r.timestamp), 'nowrap'),
          L.el('td', { class: 'nowrap' }, [L.el('div', { class: 'actions' }, [edit, del])])]);
      }

      function loadRules() {
        D.state(aclBox, 'loading');
        var args = kind === 'username' ? 'username=*' : 'device_id=*';
        return L.api(P + 'topic_acl?' + args).then(function (r) {
          if (!r || r.status !== 'Success') throw new Error(r && r.reason ? r.reason : 'the rules are not available');
          rules = r.acl || [];
          aclBox.textContent = '';
          aclTable.set(rules.map(ruleRow));
          if (!rules.length) D.state(aclBox, 'empty', kind === 'username' ? 'No user name has a rule yet.' : 'No client id has a rule of its own yet.');
        }).catch(function (e) { D.state(aclBox, 'error', D.failText(e)); });
      }

      aclName.addEventListener('change', function () { fillFrom(aclName.value.trim()); });
      aclForm.addEventListener('submit', function (ev) {
        ev.preventDefault();
        var name = aclName.value.trim();
        if (!name) { D.msg(aclMsg, kind === 'username' ? 'Give a user name.' : 'Give a client id.', 'error'); return; }
        var form = { publish_access: pubAccess.value, publish_topics: pubTopics.value,
                     subscribe_access: subAccess.value, subscribe_topics: subTopics.value };
        form[kind] = name;
        L.api(P + 'topic_acl', { form: form }).then(function (r) {
          if (r && r.status === 'Success') { D.msg(aclMsg, 'Saved the rule of ' + name + '.', 'ok'); loadRules(); }
          else {
            var why = r && r.reason;
            var text = why === 'Internal Error'
              ? (kind === 'device_id' ? 'Client id: ' + name + ' has never connected; a client id gets a rule of its own once it has connected.'
                                      : 'MQTT user name: ' + name + ' has no credential. Add it under MQTT credentials first, then give it a rule.')
              : why === 'Invalid parameter'
                ? 'Topic filters: each filter is a topic with "+" for one whole level and "#" only as the last level (for example sensors/+/temp, cmd/#); separate filters with commas.'
                : 'Not saved: ' + (why || 'refused') + '.';
            D.msg(aclMsg, text, 'error');
          }
        }).catch(function (e) { D.msg(aclMsg, D.failText(e), 'error'); });
      });

      function reload() {
        bannersShow();
        loadCredentials().then(loadRules);
      }
      this.reload = reload;
    },
    show: function () { this.reload(); }
  });
})();
