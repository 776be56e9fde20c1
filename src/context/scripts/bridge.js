// desktopBridge: the page's way to the app's commands and events. Runs at document start in
// the top frame, before any script of the page.
//
// The view's key proves to the app that a message comes from this script, so no page code may
// ever see it. Every built-in used here is taken now, before the page can replace one; the key
// is only ever joined to plain strings and handed to the channel, never put in an object, set
// as a property or passed to anything the page can reach; and it is in no function's source.
(function () {
  "use strict";
  var key = window.__qmrBridgeKey;
  delete window.__qmrBridgeKey;
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.qmrBridge;
  if (typeof key !== "string" || !channel || window.desktopBridge) return;

  // uncurry(f)(self, a, b) calls f with this = self, looking nothing up when it is called.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var bindTo = uncurry(Function.prototype.bind);
  var post = bindTo(channel.postMessage, channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toText = String;
  var defineProperty = Object.defineProperty;
  var hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var PromiseOf = Promise;
  var then = uncurry(Promise.prototype.then);
  var HandlerMap = Map;
  var mapGet = uncurry(Map.prototype.get);
  var mapSet = uncurry(Map.prototype.set);
  var mapDelete = uncurry(Map.prototype.delete);
  var Bytes = Uint8Array;
  var isView = ArrayBuffer.isView;
  var bufferLength =
      uncurry(Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get);
  var subarray = uncurry(Uint8Array.prototype.subarray);
  var charsOf = bindTo(Function.prototype.apply, String.fromCharCode);
  var base64 = bindTo(window.btoa, window);

  // The app holds every message it was sent until it has answered it, and takes them one at a
  // time: a page that posts without waiting for the answers would make it hold without end.
  // So the calls sent and not yet answered are bounded here, where the key is; a call past the
  // bound is refused at once and never posted. The bounds leave room for several calls at the
  // app's 4 MiB message bound and for every listener a page may have (256).
  var maxPendingCalls = 1024;
  var maxPendingLength = 32 * 1024 * 1024;  // UTF-16 code units of the messages' text
  var busyText = "Too many bridge calls awaiting an answer: at most " + maxPendingCalls +
      " calls and 32 MiB of messages at once";
  var pendingCalls = 0;
  var pendingLength = 0;

  // A brand check that throws for anything else, and a throw costs the page microseconds on
  // every call: only objects can be buffers, so nothing else is tried.
  function isArrayBuffer(value) {
    if (typeof value !== "object" || value === null) return false;
    try {
      bufferLength(value);
      return true;
    } catch (error) {
      return false;
    }
  }

  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += charsOf(null, subarray(bytes, i, i + 0x8000));
    }
    return base64(text);
  }

  // The message's members after the key and command, as JSON text: the raw bytes of an
  // ArrayBuffer or typed array as base64, any other argument as the payload. A payload JSON
  // cannot write (a function, say) is left out, and the app refuses the message.
  function argumentsText(args) {
    if (isView(args)) {
      var view = new Bytes(args.buffer, args.byteOffset, args.byteLength);
      return ',"bytes":"' + toBase64(view) + '"';
    }
    if (isArrayBuffer(args)) return ',"bytes":"' + toBase64(new Bytes(args)) + '"';
    var payload = stringify(args === undefined ? {} : args);
    return typeof payload === "string" ? ',"payload":' + payload : "";
  }

  function answer(cmd, reply, resolve, reject) {
    // The app dropped the call without answering it.
    if (typeof reply !== "string") {
      reject("Command " + cmd + " gave no answer");
      return;
    }
    var value;
    try {
      value = parse(reply);
    } catch (error) {
      reject(toText(error));
      return;
    }
    if (value && hasOwn(value, "ok")) resolve(value.ok);
    else reject(value ? value.err : "Invalid bridge reply");
  }

  // Calls a command; resolves with its JSON reply or rejects with its error (usually a text).
  // An ArrayBuffer or typed array as args travels as raw bytes.
  function invoke(cmd, args) {
    return new PromiseOf(function (resolve, reject) {
      var name = toText(cmd);
      var rest;
      try {
        rest = argumentsText(args);
      } catch (error) {
        reject(toText(error));
        return;
      }
      // Everything the page had a hand in is text by now. The key is hex digits, spliced as is,
      // first: the app refuses anything that does not start with it before reading further.
      var text = '{"key":"' + key + '","cmd":' + stringify(name) + rest + "}";
      var length = text.length;
      // A message longer than the whole bound goes alone, and the app refuses it for its size.
      if (pendingCalls >= maxPendingCalls ||
          (pendingCalls > 0 && pendingLength + length > maxPendingLength)) {
        reject(busyText);
        return;
      }
      pendingCalls++;
      pendingLength += length;
      var pending = true;
      function settle() {
        if (!pending) return;
        pending = false;
        pendingCalls--;
        pendingLength -= length;
      }
      var posted;
      try {
        posted = post(text);
      } catch (error) {
        settle();
        reject(toText(error));
        return;
      }
      then(posted, function (reply) {
        settle();
        answer(name, reply, resolve, reject);
      }, function (error) {
        settle();
        reject(error && error.message ? error.message : toText(error));
      });
    });
  }

  var handlers = new HandlerMap();
  var nextHandler = 1;

  // Listens to an event; resolves with a function that stops listening.
  function listen(event, handler) {
    var id = nextHandler++;
    mapSet(handlers, id, handler);
    return then(invoke("plugin:event|listen", { event: event, handler: id }), function (eventId) {
      return function unlisten() {
        mapDelete(handlers, id);
        return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
      };
    }, function (error) {
      mapDelete(handlers, id);
      throw error;
    });
  }

  function once(event, handler) {
    var stop = null;
    var done = false;
    return then(listen(event, function (e) {
      if (done) return;
      done = true;
      if (stop) stop();
      handler(e);
    }), function (unlisten) {
      stop = unlisten;
      if (done) unlisten();
      return unlisten;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: event, payload: payload });
  }

  // target: "Any", "App", or a window label.
  function emitTo(target, event, payload) {
    var to = target === "Any" || target === "App" ? { kind: target } :
        { kind: "Window", label: toText(target) };
    return invoke("plugin:event|emit_to", { target: to, event: event, payload: payload });
  }

  // Called by the app once per event with this page's listeners of it, [[id, handler], ...],
  // and the payload, both as JSON text. Every listener is called, even after one throws; the
  // first error is thrown again at the end.
  function deliver(event, listenersText, payloadText) {
    var listeners = parse(listenersText);
    var payload = parse(payloadText);
    var failed = false;
    var failure;
    for (var i = 0; i < listeners.length; i++) {
      var handler = mapGet(handlers, listeners[i][1]);
      if (typeof handler !== "function") continue;
      try {
        handler({ event: event, id: listeners[i][0], payload: payload });
      } catch (error) {
        if (!failed) failure = error;
        failed = true;
      }
    }
    if (failed) throw failure;
  }

  var bridge = {
    invoke: invoke,
    event: { listen: listen, once: once, emit: emit, emitTo: emitTo }
  };
  defineProperty(bridge, "__deliver", { value: deliver });
  defineProperty(window, "desktopBridge", { value: bridge, enumerable: true });
})();
