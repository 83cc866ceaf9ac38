(function () {
  'use strict';
  if (window.qv) return;
  var listeners = Object.create(null);
  var source = null;
  function deliver(name, event) {
    var values;
    try { values = JSON.parse(event.data); } catch (e) { return; }
    if (!Array.isArray(values)) values = [values];
    (listeners[name] || []).slice().forEach(function (fn) {
      try { fn.apply(null, values); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    return fetch('/_bridge/call/' + encodeURIComponent(String(name)), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      credentials: 'same-origin',
      cache: 'no-store'
    }).then(function (response) {
      return response.json().catch(function () { throw 'bridge: HTTP ' + response.status; });
    }, function (e) {
      throw 'bridge: ' + (e && e.message ? e.message : String(e));
    }).then(function (reply) {
      if (reply && Object.prototype.hasOwnProperty.call(reply, 'error')) throw String(reply.error);
      return reply ? reply.ok : undefined;
    });
  }
  function on(name, fn) {
    name = String(name);
    if (typeof fn !== 'function') return;
    if (!listeners[name]) {
      listeners[name] = [];
      if (!source) source = new EventSource('/_bridge/events');
      source.addEventListener(name, function (event) { deliver(name, event); });
    }
    listeners[name].push(fn);
  }
  Object.defineProperty(window, 'qv', { value: Object.freeze({ call: call, on: on }), enumerable: true });
})();
