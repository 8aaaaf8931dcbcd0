// The console page's shell: the left navigation with one entry per tab, the header (user,
// password change, API token, logout) and tab switching by the URL hash (#<tab id>).
//
// A tab is one script in js/tabs/ that calls, when loaded:
//   Lumora.registerTab({
//     id: 'devices',            // the URL hash and the section's id ("tab-devices")
//     title: 'Devices',         // navigation entry and page title
//     order: 20,                // position in the navigation (lower first)
//     icon: 'devices',          // one of the icon names in console.css (optional)
//     init: function (section, ctx) {},  // once, with its empty <section>; ctx: see below
//     show: function (section, ctx) {},  // each time the tab is shown (optional)
//     hide: function (section, ctx) {}   // each time another tab is shown (optional)
//   });
// ctx: { wsport, webAuth, deviceAuth (true when device authentication is on), user }.
(function () {
  'use strict';
  var Lumora = window.Lumora = window.Lumora || {};
  var tabs = [], current = null, started = false;
  var body = document.body;
  var ctx = {
    wsport: body.getAttribute('data-wsport'),
    webAuth: body.getAttribute('data-web-auth') || 'default',
    deviceAuth: body.getAttribute('data-auth-enabled') === 'YES',
    user: null
  };
  Lumora.context = ctx;

  Lumora.registerTab = function (tab) {
    tabs.push(tab);
    if (started) build(tab);
  };

  function build(tab) {
    var section = Lumora.el('section', { id: 'tab-' + tab.id, class: 'tab-section', 'aria-labelledby': 'tab-title', hidden: true });
    document.getElementById('tab-sections').appendChild(section);
    tab.section = section;
    tab.ready = false;
    var link = Lumora.el('a', { href: '#' + tab.id, class: 'nav-link', 'data-tab': tab.id }, [
      Lumora.el('span', { class: 'icon icon-' + (tab.icon || 'dot'), 'aria-hidden': 'true' }),
      Lumora.el('span', { text: tab.title })
    ]);
    tab.link = link;
    var items = document.getElementById('tab-list');
    var li = Lumora.el('li', { 'data-order': String(tab.order || 100) }, [link]);
    var before = null;
    Array.prototype.forEach.call(items.children, function (other) {
      if (!before && Number(other.getAttribute('data-order')) > (tab.order || 100)) before = other;
    });
    items.insertBefore(li, before);
  }

  function sorted() {
    return tabs.slice().sort(function (a, b) { return (a.order || 100) - (b.order || 100); });
  }

  function show(id) {
    var tab = tabs.filter(function (t) { return t.id === id; })[0] || sorted()[0];
    if (!tab) return;
    if (current && current !== tab) {
      current.section.hidden = true;
      current.link.removeAttribute('aria-current');
      if (current.hide) try { current.hide(current.section, ctx); } catch (e) { console.error(e); }
    }
    current = tab;
    tab.section.hidden = false;
    tab.link.setAttribute('aria-current', 'page');
    document.getElementById('tab-title').textContent = tab.title;
    document.title = tab.title + ' · Lumora console';
    if (!tab.ready) {
      tab.ready = true;
      try { tab.init && tab.init(tab.section, ctx); } catch (e) { showError(tab.section, e); }
    }
    try { tab.show && tab.show(tab.section, ctx); } catch (e) { showError(tab.section, e); }
    closeNav();
  }

  function showError(section, e) {
    console.error(e);
    section.appendChild(Lumora.el('div', { class: 'alert alert-error', role: 'alert', text: 'This section failed to load: ' + (e && e.message ? e.message : e) }));
  }

  function route() { show(decodeURIComponent(location.hash.replace(/^#/, ''))); }

  // ---- navigation on narrow screens ----
  var toggle = document.getElementById('nav-toggle');
  function closeNav() {
    body.classList.remove('nav-open');
    toggle.setAttribute('aria-expanded', 'false');
  }
  toggle.addEventListener('click', function () {
    var open = !body.classList.contains('nav-open');
    body.classList.toggle('nav-open', open);
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  });

  // ---- header ----
  function headerForMode() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-needs-login]'), function (e) {
      var modes = e.getAttribute('data-needs-login').split(' ');
      if (modes.indexOf(ctx.webAuth) < 0) e.remove();
    });
  }

  function loadUser() {
    return Lumora.api('/getUser').then(function (answer) {
      var u = answer && answer.user ? answer.user : {};
      ctx.user = u;
      var name = u.name || u.user || '';
      document.getElementById('user-name').textContent = name;
      document.getElementById('user-avatar').textContent = name ? name.charAt(0).toUpperCase() : '?';
      document.getElementById('user-chip').title = 'Signed in as ' + (u.user || name);
    }).catch(function () {
      document.getElementById('user-name').textContent = '';
    });
  }

  function wireDialog(dialog) {
    Array.prototype.forEach.call(dialog.querySelectorAll('[data-close]'), function (b) {
      b.addEventListener('click', function () { dialog.close(); });
    });
  }

  function passwordDialog() {
    var button = document.getElementById('password-button');
    if (!button) return;
    var dialog = document.getElementById('password-dialog');
    var form = document.getElementById('password-form');
    var message = document.getElementById('password-message');
    wireDialog(dialog);
    button.addEventListener('click', function () {
      form.reset();
      message.textContent = '';
      message.className = 'form-message';
      dialog.showModal();
    });
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var oldp = form.oldpassword.value, newp = form.newpassword.value;
      if (newp !== document.getElementById('newpassword2').value) {
        message.textContent = 'The two new passwords differ.';
        message.className = 'form-message error';
        return;
      }
      Lumora.api('/api/save/password', { form: { oldpassword: oldp, newpassword: newp }, expect: 'text' }).then(function (text) {
        if (text === 'Password is changed') {
          message.textContent = 'Password is changed. Sign in again with the new password.';
          message.className = 'form-message ok';
          setTimeout(function () { location.href = '/login'; }, 1500);
        } else {
          message.textContent = text || 'The password could not be changed.';
          message.className = 'form-message error';
        }
      }).catch(function (e) {
        message.textContent = e.message;
        message.className = 'form-message error';
      });
    });
  }

  function tokenDialog() {
    var button = document.getElementById('token-button');
    if (!button) return;
    var dialog = document.getElementById('token-dialog');
    var bodyBox = document.getElementById('token-body');
    var message = document.getElementById('token-message');
    var toggleBtn = document.getElementById('token-toggle');
    var hasToken = false;
    wireDialog(dialog);

    function render(answer) {
      bodyBox.textContent = '';
      var d = answer && answer.data ? answer.data : {};
      hasToken = !!d.token;
      if (!d.token) {
        bodyBox.appendChild(Lumora.el('p', { class: 'empty', text: 'You have no API token yet.' }));
        toggleBtn.hidden = true;
        return;
      }
      var code = Lumora.el('code', { class: 'token-text', id: 'token-text', text: d.token });
      var copy = Lumora.el('button', { type: 'button', class: 'btn btn-small', text: 'Copy', onclick: function () {
        if (navigator.clipboard) navigator.clipboard.writeText(d.token).then(function () { message.textContent = 'Copied.'; });
      } });
      bodyBox.appendChild(Lumora.el('div', { class: 'token-row' }, [code, copy]));
      bodyBox.appendChild(Lumora.el('dl', { class: 'facts' }, [
        Lumora.el('dt', { text: 'State' }),
        Lumora.el('dd', {}, [Lumora.el('span', { class: 'badge ' + (d.active ? 'badge-ok' : 'badge-off'), id: 'token-state', text: d.active ? 'Active' : 'Disabled' })]),
        Lumora.el('dt', { text: 'Expires' }),
        Lumora.el('dd', { text: d.exp ? new Date(d.exp * 1000).toLocaleString() : '' })
      ]));
      toggleBtn.hidden = false;
      toggleBtn.textContent = d.active ? 'Disable token' : 'Enable token';
    }
    function load() {
      return Lumora.api('/api_token').then(render).catch(function (e) { message.textContent = e.message; });
    }
    button.addEventListener('click', function () {
      message.textContent = '';
      bodyBox.textContent = 'Loading…';
      dialog.showModal();
      load();
    });
    // A new token replaces the one the integrations use: asked first whenever there is one.
    function generate() {
      Lumora.api('/generate_api_token', { method: 'POST', form: {} }).then(function (answer) {
        render(answer);
        message.textContent = 'A new token was made; the old one no longer works.';
      }).catch(function (e) { message.textContent = e.message; });
    }
    document.getElementById('token-generate').addEventListener('click', function () {
      if (!hasToken) { generate(); return; }
      Lumora.data.confirm('Replace the API token?',
        'The current token stops working at once: every program that calls the REST API with it is refused until it is given the new token.',
        'Generate new token', true).then(function (yes) { if (yes) generate(); });
    });
    toggleBtn.addEventListener('click', function () {
      Lumora.api('/api_token', { method: 'POST', form: {} }).then(function (answer) {
        message.textContent = answer && answer.message ? answer.message : '';
        return load();
      }).catch(function (e) { message.textContent = e.message; });
    });
  }

  // On narrow screens the header has no room for every action: the drawer repeats them.
  function drawerActions() {
    var box = document.getElementById('drawer-actions');
    ['token-button', 'password-button'].forEach(function (id) {
      var original = document.getElementById(id);
      if (!original) return;
      box.appendChild(Lumora.el('button', { type: 'button', class: 'btn drawer-btn', text: original.textContent,
        onclick: function () { closeNav(); original.click(); } }));
    });
  }

  function start() {
    started = true;
    headerForMode();
    drawerActions();
    sorted().forEach(build);
    passwordDialog();
    tokenDialog();
    loadUser();
    window.addEventListener('hashchange', route);
    route();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else setTimeout(start, 0);
})();
