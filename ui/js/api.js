// The one way the console pages call the server.
//
// Lumora.api(url, options) -> Promise of the answer: parsed JSON (default) or text
// (options.expect = 'text'). options.method ('GET' default), options.form (an object sent
// urlencoded; with it the method defaults to POST).
//
// A redirect to /login, an HTML page where JSON or text was expected, a 401 or a network error
// all mean the session has ended: the page reloads, so the login page shows (never a login
// page inside a panel). Other failures reject with an Error whose message can be shown.
(function () {
  'use strict';
  var Lumora = window.Lumora = window.Lumora || {};
  var ending = false;

  function sessionEnded() {
    if (!ending) {
      ending = true;
      window.location.reload();
    }
    return new Promise(function () {});  // never settles: the page is going away
  }
  Lumora.sessionEnded = sessionEnded;

  Lumora.api = function (url, options) {
    options = options || {};
    var init = { method: options.method || (options.form ? 'POST' : 'GET'),
                 credentials: 'same-origin', redirect: 'follow',
                 headers: { 'Accept': options.expect === 'text' ? 'text/plain' : 'application/json' } };
    if (options.form) {
      var body = new URLSearchParams();
      Object.keys(options.form).forEach(function (k) { body.append(k, options.form[k]); });
      init.body = body;
    }
    return fetch(url, init).then(function (res) {
      var type = res.headers.get('Content-Type') || '';
      if ((res.redirected && new URL(res.url).pathname === '/login') || res.status === 401)
        return sessionEnded();
      return res.text().then(function (t) {
        // A page where data was expected: the login page (or an error page of a proxy).
        if (type.indexOf('text/html') === 0 && /^\s*</.test(t) && res.status === 200)
          return sessionEnded();
        if (options.expect === 'text') {
          if (!res.ok) throw new Error('The server answered ' + res.status);
          return t;
        }
        var data = null;
        if (t.length) {
          try { data = JSON.parse(t); } catch (e) { throw new Error('The server sent an answer that could not be read'); }
        }
        if (!res.ok) {
          var msg = data && data.message ? data.message : 'The server answered ' + res.status;
          var err = new Error(msg);
          err.status = res.status;
          err.data = data;
          throw err;
        }
        return data;
      });
    }, function () {
      return sessionEnded();
    });
  };

  // Small DOM helpers: every text goes in as text, never as HTML.
  Lumora.el = function (tag, attrs, children) {
    var e = document.createElement(tag);
    if (attrs) Object.keys(attrs).forEach(function (k) {
      if (k === 'text') e.textContent = attrs[k];
      else if (k === 'class') e.className = attrs[k];
      else if (k.indexOf('on') === 0 && typeof attrs[k] === 'function') e.addEventListener(k.slice(2), attrs[k]);
      else if (attrs[k] !== null && attrs[k] !== undefined && attrs[k] !== false) e.setAttribute(k, attrs[k] === true ? '' : attrs[k]);
    });
    (children || []).forEach(function (c) {
      if (c === null || c === undefined) return;
      e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return e;
  };

  // "14:05:09" today, else the local date and time; with "3 min ago" for the last hour.
  Lumora.formatTime = function (ms) {
    var d = new Date(ms);
    if (isNaN(d.getTime())) return '';
    var now = Date.now(), today = new Date().toDateString() === d.toDateString();
    var text = today ? d.toLocaleTimeString() : d.toLocaleString();
    var ago = Math.round((now - ms) / 60000);
    if (ago >= 1 && ago < 60) text += ' (' + ago + ' min ago)';
    return text;
  };
})();
