// A search of several targets: its trials over the first two targets, the Pareto front joined.
(function () {
  var element = document.getElementById('pareto-data');
  if (!element) { return; }
  var P = JSON.parse(element.textContent);
  var hover = '%{text}<br>%{x:.4g}, %{y:.4g}<extra></extra>';
  var axis = {automargin: true};
  Plotly.newPlot('pareto', [
    {type: 'scatter', mode: 'markers', x: P.others.x, y: P.others.y, text: P.others.text, name: 'other trials',
      marker: {color: '#9a9a9a', size: 6, opacity: 0.6}, hovertemplate: hover},
    {type: 'scatter', mode: 'lines+markers', x: P.front.x, y: P.front.y, text: P.front.text, name: 'Pareto front',
      line: {color: '#d7191c', shape: 'hv'}, marker: {color: '#d7191c', size: 9}, hovertemplate: hover}],
    THEME.layout({height: 460, margin: {l: 70, r: 30, t: 40, b: 60},
      xaxis: Object.assign({title: {text: P.xname}}, axis), yaxis: Object.assign({title: {text: P.yname}}, axis)}),
    THEME.config);
})();
