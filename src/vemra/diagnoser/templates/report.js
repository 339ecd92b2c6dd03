(function () {
  "use strict";
  var source = document.getElementById("report-figures");
  var specs = JSON.parse(source.textContent);
  specs.forEach(function (spec) {
    var element = document.getElementById(spec.id);
    if (!element) { return; }
    Plotly.newPlot(element, spec.data, spec.layout, {responsive: true, displaylogo: false});
  });
  document.documentElement.setAttribute("data-rendered", String(specs.length));
}());
