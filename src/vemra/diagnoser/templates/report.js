(function () {
  "use strict";
  var source = document.getElementById("report-figures");
  var specs = JSON.parse(source.textContent);
  specs.forEach(function (figure) {
    var element = document.getElementById(figure.id);
    if (!element) { return; }
    Plotly.newPlot(element, figure.data, figure.layout, {responsive: true, displaylogo: false});
  });
  document.documentElement.setAttribute("data-rendered", String(specs.length));
}());
