// The sweep's charts: the target over the first two varied parameters (a line for one), the target
// around the best trial, the search history and the holdout bars, from the page's sweep-data.
(function () {
  var S = JSON.parse(document.getElementById('sweep-data').textContent);
  var config = THEME.config;
  var base = {margin: {l: 80, r: 30, t: 50, b: 70}};
  function merge(a, b) { return THEME.layout(Object.assign({}, a, b)); }
  if (S.surface.two) {
    var z = S.surface.z, many = S.surface.x.length * S.surface.y.length > 600;
    Plotly.newPlot('chart', [{type: 'heatmap', x: S.surface.x, y: S.surface.y, z: z, colorscale: 'Viridis',
      zmin: S.clip ? S.clip[0] : null, zmax: S.clip ? S.clip[1] : null, zauto: !S.clip,
      texttemplate: many ? '' : '%{z:.3g}', textfont: {size: 11},
      colorbar: {title: {text: S.target}},
      hovertemplate: S.xname + '=%{x}<br>' + S.yname + '=%{y}<br>' + S.target + '=%{z:.4g}<extra></extra>'}],
      merge(base, {title: {text: S.title}, height: Math.max(420, Math.min(900, 120 + 28 * S.surface.y.length)),
        xaxis: {title: {text: S.xname}, type: 'category'}, yaxis: {title: {text: S.yname}, type: 'category'}}), config);
  } else {
    Plotly.newPlot('chart', [{type: 'scatter', mode: 'lines+markers+text', x: S.surface.x, y: S.surface.z[0],
      text: S.surface.z[0].map(function (v) { return v === null ? '' : v.toPrecision(3); }), textposition: 'top center',
      hovertemplate: S.xname + '=%{x}<br>' + S.target + '=%{y:.4g}<extra></extra>'}],
      merge(base, {title: {text: S.title}, height: 440, xaxis: {title: {text: S.xname}, type: 'category'}, yaxis: {title: {text: S.target}}}), config);
  }
  if (S.stability) {
    var n = S.stability.lines.length, traces = [], layout = merge(base, {height: 340, showlegend: false, grid: {rows: 1, columns: n, pattern: 'independent'},
      title: {text: 'Around the best trial: ' + S.target + ' along each parameter, the others held at the best'}, annotations: []});
    S.stability.lines.forEach(function (l, i) {
      var ax = i ? String(i + 1) : '';
      traces.push({type: 'scatter', mode: 'lines+markers', x: l.x, y: l.y, xaxis: 'x' + ax, yaxis: 'y' + ax, name: l.name,
        marker: {size: l.x.map(function (x) { return x === l.best ? 13 : 7; }), color: l.x.map(function (x) { return x === l.best ? '#d7191c' : '#2b83ba'; })},
        hovertemplate: l.name + '=%{x}<br>' + S.target + '=%{y:.4g}<br>' + (l.held || '') + '<extra></extra>'});
      layout['xaxis' + ax] = {title: {text: l.name + (l.held ? ' (' + l.held + ')' : '')}, type: 'category'};
      layout['yaxis' + ax] = {title: {text: i ? '' : S.target}};
    });
    Plotly.newPlot('stability', traces, THEME.layout(layout), config);
  }
  if (S.history) {
    Plotly.newPlot('history', [
      {type: 'scatter', mode: 'markers', x: S.history.x, y: S.history.y, name: 'trial', marker: {color: '#2b83ba', size: 6},
        hovertemplate: 'trial %{x}<br>' + S.target + '=%{y:.4g}<extra></extra>'},
      {type: 'scatter', mode: 'lines', x: S.history.x, y: S.history.best, name: 'best so far', line: {color: '#d7191c', shape: 'hv'}}],
      merge(base, {height: 360, title: {text: 'Search history: ' + S.target + ' of each trial in the order proposed'},
        xaxis: {title: {text: 'trial'}}, yaxis: {title: {text: S.target}}}), config);
  }
  if (S.holdout) {
    var h = S.holdout, bars = [];
    h.figures.forEach(function (f, i) {
      var ax = i ? String(i + 1) : '';
      bars.push({type: 'bar', x: h.labels, y: h.inside[i], name: 'in-sample', marker: {color: '#1f77b4'}, xaxis: 'x' + ax, yaxis: 'y' + ax, showlegend: i === 0, legendgroup: 'in'});
      bars.push({type: 'bar', x: h.labels, y: h.held[i], name: 'holdout', marker: {color: '#ff7f0e'}, xaxis: 'x' + ax, yaxis: 'y' + ax, showlegend: i === 0, legendgroup: 'out'});
    });
    var hl = merge(base, {height: 460, barmode: 'group', grid: {rows: 1, columns: h.figures.length, pattern: 'independent'},
      title: {text: 'The best trials on the held-out part of the test period'}, margin: {l: 70, r: 30, t: 80, b: 120},
      annotations: h.figures.map(function (f, i) { return {text: f, xref: (i ? 'x' + (i + 1) : 'x') + ' domain', yref: 'paper', x: 0.5, y: 1.0, yanchor: 'bottom', showarrow: false}; })});
    Plotly.newPlot('holdout', bars, hl, config);
  }
})();
