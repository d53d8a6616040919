// The splits of CSCV: the histogram of the in-sample winner's out-of-sample logits, and its
// out-of-sample against in-sample Sharpe ratio with the fitted line.
(function () {
  var element = document.getElementById('splits-data');
  if (!element) { return; }
  var O = JSON.parse(element.textContent);
  var traces = [
    {type: 'histogram', x: O.logits, nbinsx: 30, marker: {color: '#1f77b4'}, name: 'splits', xaxis: 'x', yaxis: 'y'},
    {type: 'scatter', mode: 'markers', x: O.in_sample, y: O.out_of_sample, name: 'split', xaxis: 'x2', yaxis: 'y2',
      marker: {size: 5, opacity: 0.5, color: '#ff7f0e'},
      hovertemplate: 'in sample %{x:.3g}<br>out of sample %{y:.3g}<extra></extra>'}];
  if (O.fit) {
    traces.push({type: 'scatter', mode: 'lines', x: O.fit.x, y: O.fit.y, name: O.fit.name, line: {color: '#333'},
      xaxis: 'x2', yaxis: 'y2'});
  }
  function title(text, x) {
    return {text: text, x: x, y: 1.0, xref: 'paper', yref: 'paper', xanchor: 'center', yanchor: 'bottom',
      showarrow: false, font: {size: 16}};
  }
  Plotly.newPlot('splits', traces, THEME.layout({
    height: 420, showlegend: false, margin: {l: 70, r: 30, t: 60, b: 60},
    xaxis: {domain: [0, 0.45], anchor: 'y', title: {text: 'logit'}},
    yaxis: {domain: [0, 1], anchor: 'x', title: {text: 'splits'}},
    xaxis2: {domain: [0.55, 1], anchor: 'y2', title: {text: 'in-sample Sharpe'}},
    yaxis2: {domain: [0, 1], anchor: 'x2', title: {text: 'out-of-sample Sharpe'}},
    annotations: [title(O.titles[0], 0.225), title(O.titles[1], 0.775)],
    shapes: [{type: 'line', xref: 'x', yref: 'y domain', x0: 0, x1: 0, y0: 0, y1: 1,
      line: {color: '#d7191c', dash: 'dash'}}]
  }), THEME.config);
})();
