// The walk-forward charts: the stitched out-of-sample balance with each test window shaded and
// named by its setting, and each window's figures in and out of sample.
(function () {
  var W = JSON.parse(document.getElementById('walkforward-data').textContent);
  var B = W.balance;
  if (B) {
    var shapes = B.bands.map(function (b, k) {
      return {type: 'rect', xref: 'x', yref: 'y domain', x0: b.x0, x1: b.x1, y0: 0, y1: 1, layer: 'below',
        fillcolor: k % 2 ? 'rgba(255, 127, 14, 0.10)' : 'rgba(31, 119, 180, 0.10)', line: {width: 0}};
    });
    var notes = B.bands.map(function (b) {
      return {text: b.text, xref: 'x', yref: 'y domain', x: b.x0, y: 1, xanchor: 'left', yanchor: 'top',
        showarrow: false, font: {size: 10}};
    });
    Plotly.newPlot(document.querySelector('#wf-balance .plot'), [{type: 'scatter', mode: 'lines+markers',
      x: B.dates, y: B.balance, marker: {size: 4}, name: 'out-of-sample balance',
      hovertemplate: '%{x}<br>balance %{y:,.2f}<extra></extra>'}],
      THEME.layout({title: {text: 'Out of sample: the test windows traded blind, one after another'},
        xaxis: {type: 'category', title: {text: 'trading day'}}, yaxis: {title: {text: 'balance'}},
        height: 460, margin: {l: 80, r: 30, t: 60, b: 60}, shapes: shapes, annotations: notes}), THEME.config);
  }
  var S = W.windows, bars = [], layout = {
    title: {text: "Each window's chosen setting: in sample and out of sample"}, barmode: 'group', height: 420,
    margin: {l: 70, r: 30, t: 80, b: 60}, grid: {rows: 1, columns: S.figures.length, pattern: 'independent'},
    annotations: S.figures.map(function (f, i) {
      return {text: f, xref: (i ? 'x' + (i + 1) : 'x') + ' domain', yref: 'paper', x: 0.5, y: 1.0,
        xanchor: 'center', yanchor: 'bottom', showarrow: false, font: {size: 16}};
    })};
  S.figures.forEach(function (f, i) {
    var ax = i ? String(i + 1) : '';
    bars.push({type: 'bar', x: S.labels, y: S.inside[i], name: 'in sample (training days)',
      marker: {color: '#1f77b4'}, xaxis: 'x' + ax, yaxis: 'y' + ax, showlegend: i === 0, legendgroup: 'in'});
    bars.push({type: 'bar', x: S.labels, y: S.outside[i], name: 'out of sample (test days)',
      marker: {color: '#ff7f0e'}, xaxis: 'x' + ax, yaxis: 'y' + ax, showlegend: i === 0, legendgroup: 'out'});
    layout['xaxis' + ax] = {};
    layout['yaxis' + ax] = {};
  });
  Plotly.newPlot(document.querySelector('#wf-windows .plot'), bars, THEME.layout(layout), THEME.config);
})();
