// Placeholder: the bridge script defining desktopBridge lands with the bridge transport.
(function () {
  "use strict";
})();
