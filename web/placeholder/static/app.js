// Placeholder dashboard: lists the streams of the live event stream.
(function () {
  var out = document.getElementById("streams");
  var last = {};
  var es = new EventSource("/events");
  es.onmessage = function (e) {
    var s = JSON.parse(e.data);
    last[s.SourceID] = s.health + " " + (s.HealthDetail || "");
    out.textContent = Object.keys(last).map(function (k) { return k + "  " + last[k]; }).join("\n");
  };
  es.addEventListener("removed", function (e) {
    delete last[e.data];
  });
})();
