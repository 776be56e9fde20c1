// desktopBridge: the page's way to the app's commands and events. Runs at document start in
// the top frame, before any script of the page.
(function () {
  "use strict";
  var key = window.__qmrBridgeKey;
  delete window.__qmrBridgeKey;
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.qmrBridge;
  if (typeof key !== "string" || !channel || window.desktopBridge) return;
  // Taken now, so a page that later replaces the channel cannot intercept its own calls.
  var post = channel.postMessage.bind(channel);

  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  // Calls a command; resolves with its JSON reply or rejects with its error (usually a text).
  // An ArrayBuffer or typed array as args travels as raw bytes.
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var message = { key: key, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) {
        message.bytes = toBase64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.payload = args === undefined ? {} : args;
      }
      var text;
      try {
        text = JSON.stringify(message);
      } catch (error) {
        reject(String(error));
        return;
      }
      post(text).then(function (reply) {
        // The app dropped the call without answering it.
        if (typeof reply !== "string") {
          reject("Command " + message.cmd + " gave no answer");
          return;
        }
        var answer;
        try {
          answer = JSON.parse(reply);
        } catch (error) {
          reject(String(error));
          return;
        }
        if (answer && Object.prototype.hasOwnProperty.call(answer, "ok")) resolve(answer.ok);
        else reject(answer ? answer.err : "Invalid bridge reply");
      }, function (error) {
        reject(error && error.message ? error.message : String(error));
      });
    });
  }

  var handlers = new Map();
  var nextHandler = 1;

  // Listens to an event; resolves with a function that stops listening.
  function listen(event, handler) {
    var id = nextHandler++;
    handlers.set(id, handler);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function (eventId) {
      return function unlisten() {
        handlers.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
      };
    }, function (error) {
      handlers.delete(id);
      throw error;
    });
  }

  function once(event, handler) {
    var stop = null;
    var done = false;
    return listen(event, function (e) {
      if (done) return;
      done = true;
      if (stop) stop();
      handler(e);
    }).then(function (unlisten) {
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
        { kind: "Window", label: String(target) };
    return invoke("plugin:event|emit_to", { target: to, event: event, payload: payload });
  }

  // Called by the app with one event for one listener, as JSON text.
  function deliver(text) {
    var message = JSON.parse(text);
    var handler = handlers.get(message.handler);
    if (typeof handler === "function") {
      handler({ event: message.event, id: message.id, payload: message.payload });
    }
  }

  var bridge = {
    invoke: invoke,
    event: { listen: listen, once: once, emit: emit, emitTo: emitTo }
  };
  Object.defineProperty(bridge, "__deliver", { value: deliver });
  Object.defineProperty(window, "desktopBridge", { value: bridge, enumerable: true });
})();
