// report.html's drawing: the time panels (price, volume, round-trip PnL, balance, drawdown on one
// time axis) and the daily panels, from the data the page carries. The price panel is redrawn
// whenever the time range changes: candles of the size that puts a few hundred in view, and once
// few enough ticks are in view, every tick's last price with the bid/ask band.
'use strict';

var TICKS_IN_VIEW = 4000;   // at most this many ticks in view: draw every tick
var CANDLES_IN_VIEW = 400;  // else the smallest candle size with at most this many in view
var LINE_POINTS = 4000;     // variable lines are thinned past this many points in view
var FILLS_AS_SHAPES = 1000; // up to this many fills in view are drawn as SVG markers, more on one canvas

// The browser's own base64 decoder (a data: URL) and gzip inflater, both native and streaming.
function inflate(text) {
  return fetch('data:application/octet-stream;base64,' + text).then(function (response) {
    return new Response(response.body.pipeThrough(new DecompressionStream('gzip'))).arrayBuffer();
  });
}

// One typed array per column of the packed block (see report_data.py for the encodings).
function unpack(buffer, spec) {
  var out = {};
  spec.forEach(function (c) {
    var raw = buffer.slice(c.offset, c.offset + c.count * (c.kind === 'f4' || c.kind === 'dt' || c.kind === 'dq' ? 4 : 8));
    var v;
    if (c.kind === 'f8') v = new Float64Array(raw);
    else if (c.kind === 'f4') v = new Float64Array(new Float32Array(raw));
    else {
      var d = new Int32Array(raw), acc = 0, i;
      v = new Float64Array(c.kind === 'dt' ? d.length + 1 : d.length);
      if (c.kind === 'dt') {
        acc = c.first; v[0] = acc;
        for (i = 0; i < d.length; i++) { acc += d[i]; v[i + 1] = acc; }
      } else {
        var q = c.quantum, dec = 0;
        while (dec < 9 && Math.abs(Math.round(q * Math.pow(10, dec)) - q * Math.pow(10, dec)) > 1e-9) dec++;
        var scale = Math.pow(10, dec), qs = Math.round(q * scale);
        // steps x quantum computed as (steps x quantum x 10^dec) / 10^dec: the double nearest the decimal price
        for (i = 0; i < d.length; i++) { acc += d[i]; v[i] = (acc * qs) / scale; }
      }
    }
    out[c.name] = v;
  });
  return out;
}

function lowerBound(a, x) { var lo = 0, hi = a.length; while (lo < hi) { var m = (lo + hi) >> 1; if (a[m] < x) lo = m + 1; else hi = m; } return lo; }
function upperBound(a, x) { var lo = 0, hi = a.length; while (lo < hi) { var m = (lo + hi) >> 1; if (a[m] <= x) lo = m + 1; else hi = m; } return lo; }

function toMs(v) {
  if (typeof v === 'number') return v;
  var m = /^(\d+)-(\d+)-(\d+)(?:[ T](\d+):(\d+)(?::(\d+(?:\.\d*)?))?)?/.exec(String(v));
  if (!m) return NaN;
  return Date.UTC(+m[1], m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0)) + 1000 * +(m[6] || 0);
}
function money(v) { return v.toLocaleString('en-US', {minimumFractionDigits: 2, maximumFractionDigits: 2}); }
function msText(t) { return new Date(t).toISOString().replace('T', ' ').replace('Z', ''); }

var DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
function two(n) { return (n < 10 ? '0' : '') + n; }
function dayLabel(t) { var d = new Date(t); return DAY_NAMES[d.getUTCDay()] + ' ' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()); }
function clockLabel(t) { var d = new Date(t); return two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()); }

// Time labels that follow the sessions: the axis leaves nights and breaks out, so labels are
// placed on trading minutes (the one-minute candles' first ticks), each day's first labelled
// with its date, at a step that gives about ten labels for the trading time in view.
function timeTicks(minutes, days, lo, hi) {
  var i0 = lowerBound(minutes, lo), i1 = upperBound(minutes, hi), inView = i1 - i0;
  var vals = [], text = [];
  var d0 = lowerBound(days, lo), d1 = upperBound(days, hi);
  if (inView > 600 * 10 || d1 - d0 > 3) {
    var every = Math.max(1, Math.ceil((d1 - d0) / 12));
    for (var d = d0; d < d1; d++) if ((d - d0) % every === 0) { vals.push(days[d]); text.push('<b>' + dayLabel(days[d]) + '</b>'); }
    return [vals, text];
  }
  var steps = [1, 2, 5, 10, 15, 30, 60, 120, 240], step = steps[steps.length - 1];
  for (var s = 0; s < steps.length; s++) if (inView / steps[s] <= 14) { step = steps[s]; break; }
  var lastMinute = -1;
  for (var i = i0; i < i1; i++) {
    var t = minutes[i], minute = Math.floor(t / 60000), ofDay = minute % 1440;
    var dayStart = days[upperBound(days, t) - 1] === t;
    if (dayStart) { vals.push(t); text.push('<b>' + dayLabel(t) + '</b>'); lastMinute = minute; continue; }
    if (ofDay % step === 0 && minute !== lastMinute && minute - lastMinute >= step) {
      vals.push(t); text.push(clockLabel(t)); lastMinute = minute;
    }
  }
  return [vals, text];
}

function spanOf(lists, lo, hi, zero) {
  var a = Infinity, b = -Infinity;
  lists.forEach(function (p) {
    var x = p[0], ys = p.slice(1);
    for (var i = 0; i < x.length; i++) {
      if (x[i] === null || x[i] < lo || x[i] > hi) continue;
      ys.forEach(function (y) { var v = y[i]; if (v !== null && isFinite(v) && v !== 0 || (v === 0 && zero)) { if (v < a) a = v; if (v > b) b = v; } });
    }
  });
  if (zero) { a = Math.min(a, 0); b = Math.max(b, 0); }
  if (!(a <= b)) return null;
  var pad = (b - a) * 0.06 || Math.abs(a) * 0.001 || 1;
  return [a - pad, b + pad];
}

function drawReport(D, C, daily, loadTicks, timings) {
  var gd = document.getElementById('market');
  var dec = D.decimals, priceFormat = '%{y:.' + dec + 'f}';
  var hoverTime = '%{x|%Y-%m-%d %H:%M:%S.%L}';
  var full = D.span.slice();
  var levels = D.levels.map(function (label, n) {
    return {label: label, t: C['L' + n + 't'], o: C['L' + n + 'o'], h: C['L' + n + 'h'], l: C['L' + n + 'l'], c: C['L' + n + 'c'], v: C['L' + n + 'v']};
  });
  var minutes = levels.length ? levels[0].t : new Float64Array(0);
  // The ticks: only a view zoomed in far enough draws them, so they are inflated after the first
  // drawing (or before it, when the whole test is few enough ticks to draw them all).
  var T = null, bid = null, ask = null, last = null, vol = null, tickData = null;
  function ticks() {
    if (!tickData) {
      tickData = loadTicks().then(function (K) {
        var b = D.quotes ? K.bid : null, a = D.quotes ? K.ask : null, l = K.last;
        if (b) { for (var i = 0; i < b.length; i++) { if (!(b[i] > 0)) b[i] = NaN; if (!(a[i] > 0)) a[i] = NaN; } }
        for (var j = 0; j < l.length; j++) if (l[j] === 0) l[j] = NaN;
        T = K.t; bid = b; ask = a; last = l; vol = K.vol;
        C.t = T; C.last = l; C.bid = b; C.ask = a; C.vol = vol;
      });
    }
    return tickData;
  }

  // ---- traces that never change: fills, entry-to-exit lines, round trips, balance, drawdown ----
  var fills = D.fills.map(function (f) {
    return {type: 'scatter', mode: 'markers', name: f.name, x: f.x, y: f.y, text: f.text, xaxis: 'x', yaxis: 'y',
      hovertemplate: hoverTime + '<br>%{text}<extra></extra>', legendgroup: 'fills',
      marker: {symbol: f.symbol, size: D.fills.reduce(function (n, g) { return n + g.x.length; }, 0) <= 300 ? 11 : 7,
        color: f.entry ? f.colour : 'rgba(255,255,255,0.9)', line: {color: f.colour, width: 1.6}}};
  });
  var tr = D.trips;
  var tripLines = [
    {type: 'scatter', mode: 'lines', name: 'round trip won', x: [], y: [], xaxis: 'x', yaxis: 'y', hoverinfo: 'skip',
      line: {color: 'rgba(26,150,65,0.8)', width: 1.3}, legendgroup: 'trips'},
    {type: 'scatter', mode: 'lines', name: 'round trip lost', x: [], y: [], xaxis: 'x', yaxis: 'y', hoverinfo: 'skip',
      line: {color: 'rgba(215,25,28,0.8)', width: 1.3}, legendgroup: 'trips'}
  ];
  var maxVol = Math.max.apply(null, tr.volume.concat([1]));
  var tripPnl = {type: 'scatter', mode: 'markers', name: 'round-trip PnL', x: tr.x1, y: tr.pnl, text: tr.text, xaxis: 'x', yaxis: 'y3',
    hovertemplate: hoverTime + '<br>%{text}<extra></extra>', showlegend: false,
    marker: {size: tr.volume.map(function (v) { return 6 + 10 * Math.sqrt(v / maxVol); }),
      color: tr.pnl.map(function (v) { return v > 0 ? '#1a9641' : '#d7191c'; }), opacity: 0.8, line: {width: 0}}};
  // What of the fills and round trips lies in [lo, hi]: the plot is given only those, since it
  // would draw (and style) every marker it is given, in view or not.
  function fillsIn(lo, hi) {
    return fills.map(function (f) {
      var a = lowerBound(f.x, lo), b = upperBound(f.x, hi);
      return Object.assign({}, f, {x: f.x.slice(a, b), y: f.y.slice(a, b), text: f.text.slice(a, b)});
    });
  }
  function tripsIn(lo, hi) {
    var won = {x: [], y: []}, lost = {x: [], y: []};
    for (var k = 0; k < tr.pnl.length; k++) {
      if (tr.x1[k] < lo || tr.x0[k] > hi) continue;
      var into = tr.pnl[k] > 0 ? won : lost;
      into.x.push(tr.x0[k], tr.x1[k], null); into.y.push(tr.y0[k], tr.y1[k], null);
    }
    var a = lowerBound(tr.x1, lo), b = upperBound(tr.x1, hi), m = tripPnl.marker;
    return {lines: [Object.assign({}, tripLines[0], won), Object.assign({}, tripLines[1], lost)],
      pnl: Object.assign({}, tripPnl, {x: tr.x1.slice(a, b), y: tr.pnl.slice(a, b), text: tr.text.slice(a, b),
        marker: Object.assign({}, m, {size: m.size.slice(a, b), color: m.color.slice(a, b)})})};
  }
  var balance = {type: 'scatter', mode: 'lines', name: 'balance', x: D.balance.x, y: D.balance.y, xaxis: 'x', yaxis: 'y4',
    line: {color: '#2b83ba', width: 1.2}, hovertemplate: hoverTime + '<br>%{y:,.2f}<extra>balance</extra>', showlegend: false};
  var drawdown = {type: 'scatter', mode: 'lines', name: 'drawdown', x: D.drawdown.x, y: D.drawdown.y, xaxis: 'x', yaxis: 'y5',
    fill: 'tozeroy', line: {color: '#d7191c', width: 1}, fillcolor: 'rgba(215,25,28,0.25)',
    hovertemplate: hoverTime + '<br>%{y:,.2f}<extra>drawdown</extra>', showlegend: false};
  var marks = [];
  if (D.marks) {
    var M = D.marks;
    marks.push({type: 'scatter', mode: 'markers+text', name: 'peak and final balance', x: [M.peak[0], M.final[0]], y: [M.peak[1], M.final[1]],
      text: ['peak ' + money(M.peak[1]), 'final ' + money(M.final[1])],
      textposition: ['top center', 'top left'], xaxis: 'x', yaxis: 'y4', showlegend: false, cliponaxis: false,
      marker: {size: 9, color: ['#1a9641', '#2b83ba'], symbol: ['diamond', 'circle']},
      hovertemplate: hoverTime + '<br>%{text}<extra></extra>'});
    if (M.drawdown) {
      var dd = M.drawdown, label = 'max drawdown ' + money(dd.depth) +
        ' (' + dd.pct.toFixed(2) + ' %), ' + (dd.days >= 1 ? dd.days.toFixed(1) + ' days' : (dd.days * 24).toFixed(1) + ' h') + ' from the peak';
      marks.push({type: 'scatter', mode: 'lines+markers+text', name: 'max drawdown', x: dd.x, y: dd.y, xaxis: 'x', yaxis: 'y4',
        text: ['', label], textposition: 'bottom left', showlegend: false, cliponaxis: false,
        line: {color: '#d7191c', width: 1.5, dash: 'dash'}, marker: {size: 8, color: '#d7191c', symbol: 'x'},
        hovertemplate: hoverTime + '<br>' + label + '<extra></extra>'});
    }
  }

  // ---- traces drawn for the range in view ----
  function view(lo, hi) {
    var i0 = 0, i1 = Infinity;
    if (T) { i0 = Math.max(0, lowerBound(T, lo) - 1); i1 = Math.min(T.length, upperBound(T, hi) + 1); }
    var out = [];
    if (i1 - i0 <= TICKS_IN_VIEW) {
      var t = T.subarray(i0, i1);
      out.push({type: 'candlestick', name: 'candles', x: [], open: [], high: [], low: [], close: [], xaxis: 'x', yaxis: 'y', showlegend: false});
      if (bid) {
        out.push({type: 'scatter', mode: 'lines', name: 'bid', x: t, y: bid.subarray(i0, i1), xaxis: 'x', yaxis: 'y', line: {color: 'rgba(43,131,186,0.7)', width: 0.8, shape: 'hv'},
          hovertemplate: priceFormat + '<extra>bid</extra>', legendgroup: 'quotes'});
        out.push({type: 'scatter', mode: 'lines', name: 'ask', x: t, y: ask.subarray(i0, i1), xaxis: 'x', yaxis: 'y', line: {color: 'rgba(230,97,1,0.7)', width: 0.8, shape: 'hv'},
          fill: 'tonexty', fillcolor: 'rgba(150,150,150,0.15)', hovertemplate: priceFormat + '<extra>ask</extra>', legendgroup: 'quotes'});
      }
      out.push({type: 'scatter', mode: 'lines', name: 'last price', x: t, y: last.subarray(i0, i1), xaxis: 'x', yaxis: 'y', line: {color: '#333333', width: 1.2, shape: 'hv'},
        hovertemplate: hoverTime + '<br>' + priceFormat + '<extra>last</extra>'});
      out.push({type: 'bar', name: 'volume', x: t, y: vol.subarray(i0, i1), xaxis: 'x', yaxis: 'y2', marker: {color: '#9e9e9e'}, showlegend: false,
        hovertemplate: '%{y:,}<extra>volume</extra>'});
      out.detail = 'every tick (' + (i1 - i0).toLocaleString('en-US') + ' in view)' + (bid ? ', bid/ask band' : '');
      out.range = [t, bid ? bid.subarray(i0, i1) : last.subarray(i0, i1), ask ? ask.subarray(i0, i1) : last.subarray(i0, i1), last.subarray(i0, i1)];
      out.vol = [t, vol.subarray(i0, i1)];
      out.equity = tickEquity(i0, i1);
    } else {
      var L = levels[levels.length - 1];
      for (var n = 0; n < levels.length; n++) {
        var c = upperBound(levels[n].t, hi) - lowerBound(levels[n].t, lo);
        if (c <= CANDLES_IN_VIEW) { L = levels[n]; break; }
      }
      var a = Math.max(0, lowerBound(L.t, lo) - 1), b = Math.min(L.t.length, upperBound(L.t, hi) + 1);
      var x = L.t.subarray(a, b), o = L.o.subarray(a, b), cl = L.c.subarray(a, b);
      out.push({type: 'candlestick', name: L.label + ' candles', x: x, open: o, high: L.h.subarray(a, b), low: L.l.subarray(a, b), close: cl,
        xaxis: 'x', yaxis: 'y', increasing: {line: {color: '#3d8b5a', width: 1}, fillcolor: 'rgba(61,139,90,0.35)'},
        decreasing: {line: {color: '#b5443f', width: 1}, fillcolor: 'rgba(181,68,63,0.75)'}, whiskerwidth: 0.2});
      if (bid) {
        out.push({type: 'scatter', mode: 'lines', name: 'bid', x: [], y: [], xaxis: 'x', yaxis: 'y', legendgroup: 'quotes', showlegend: false});
        out.push({type: 'scatter', mode: 'lines', name: 'ask', x: [], y: [], xaxis: 'x', yaxis: 'y', legendgroup: 'quotes', showlegend: false});
      }
      out.push({type: 'scatter', mode: 'lines', name: 'last price', x: [], y: [], xaxis: 'x', yaxis: 'y', showlegend: false});
      var colours = new Array(b - a);
      for (var m = 0; m < b - a; m++) colours[m] = cl[m] >= o[m] ? 'rgba(61,139,90,0.6)' : 'rgba(181,68,63,0.6)';
      out.push({type: 'bar', name: 'volume', x: x, y: L.v.subarray(a, b), xaxis: 'x', yaxis: 'y2', marker: {color: colours}, showlegend: false,
        hovertemplate: '%{y:,}<extra>volume, ' + L.label + '</extra>'});
      out.detail = L.label + ' candles';
      out.range = [x, L.l.subarray(a, b), L.h.subarray(a, b)];
      out.vol = [x, L.v.subarray(a, b)];
    }
    out.lo = lo; out.hi = hi;
    // The strategy's own variables, as it computed them, at the events it reported them.
    out.lines = D.lines.map(function (name, n) {
      var vt = C.vt, vy = C['v:' + name];
      var p = Math.max(0, lowerBound(vt, lo) - 1), q = Math.min(vt.length, upperBound(vt, hi) + 1);
      var stride = Math.max(1, Math.ceil((q - p) / LINE_POINTS)), xs = [], ys = [];
      for (var r = p; r < q; r += stride) { xs.push(vt[r]); ys.push(vy[r]); }
      return {type: 'scatter', mode: 'lines', name: name + ' (strategy)', x: xs, y: ys, xaxis: 'x', yaxis: 'y',
        line: {color: ['#7b3294', '#e08214', '#008837', '#c51b7d'][n % 4], width: 1.4},
        hovertemplate: priceFormat + '<extra>' + name + '</extra>'};
    });
    return out;
  }

  // The balance at every tick in view, as the run marks it: cash + position x last price x size
  // after the fills so far; its drawdown against the running peak (the thinned line's peak before
  // the view, then the ticks').
  var L = D.ledger, peakBefore = [];
  (function () { var p = D.capital; for (var i = 0; i < D.balance.y.length; i++) { p = Math.max(p, D.balance.y[i]); peakBefore.push(p); } })();
  function tickEquity(i0, i1) {
    var x = T.subarray(i0, i1), bal = new Float64Array(i1 - i0), dd = new Float64Array(i1 - i0);
    var f = upperBound(L.t, T[i0]) - 1, b = lowerBound(D.balance.x, T[i0]) - 1, peak = b >= 0 ? peakBefore[b] : D.capital;
    for (var i = i0; i < i1; i++) {
      while (f + 1 < L.t.length && L.t[f + 1] <= T[i]) f++;
      var price = isFinite(last[i]) ? last[i] : (i > i0 ? last[i - 1] : NaN);
      var v = f >= 0 ? L.cash[f] + L.pos[f] * price * D.size : D.capital;
      bal[i - i0] = v; peak = Math.max(peak, v); dd[i - i0] = v - peak;
    }
    return {x: x, balance: bal, drawdown: dd};
  }

  // Many fills in view: one SVG element per marker would cost the browser about a tenth of a
  // millisecond each, so they, the entry-to-exit lines and the round trips' PnL markers are painted
  // on one canvas over the panels instead, at the same pixels (paintTrades). Traces that draw
  // nothing keep their hover labels; empty traces of the same style keep the legend.
  var fillHover = D.fills.map(function (f) {
    return {type: 'scatter', mode: 'none', name: f.name, x: f.x, y: f.y, text: f.text, xaxis: 'x', yaxis: 'y',
      hovertemplate: hoverTime + '<br>%{text}<extra></extra>', legendgroup: 'fills', showlegend: false};
  });
  var fillLegend = fills.map(function (f) { return Object.assign({}, f, {x: [null], y: [null], text: null, hoverinfo: 'skip'}); });
  var tripLegend = tripLines.map(function (l) { return Object.assign({}, l, {x: [null], y: [null]}); });
  var pnlHover = Object.assign({}, tripPnl, {mode: 'none', marker: {}});
  var dense = false;
  function traces(v) {
    var b = balance, d = drawdown;
    if (v.equity) {
      b = Object.assign({}, balance, {x: v.equity.x, y: v.equity.balance, name: 'balance'});
      d = Object.assign({}, drawdown, {x: v.equity.x, y: v.equity.drawdown, name: 'drawdown'});
    }
    var inView = fillsIn(v.lo, v.hi), trips = tripsIn(v.lo, v.hi);
    dense = inView.reduce(function (n, f) { return n + f.x.length; }, 0) > FILLS_AS_SHAPES;
    if (dense) return fillLegend.concat(fillHover, v, v.lines, tripLegend, [pnlHover, b, d], marks);
    return inView.concat(v, v.lines, trips.lines, [trips.pnl, b, d], marks);
  }

  // The canvas of the fills, entry-to-exit lines and round trips' PnL when they are dense: every one
  // in view, each at its time and price through the axes' own mapping, in the markers' shapes and
  // colours.
  var layer = null;
  function paintTrades() {
    var F = gd._fullLayout, box = gd.querySelector('.svg-container');
    if (!F || !F.xaxis || !box) return;
    if (!layer) {
      layer = document.createElement('canvas');
      layer.id = 'trade-layer';
      layer.style.cssText = 'position:absolute;left:0;top:0;pointer-events:none';
      var plot = box.querySelector('.main-svg');
      box.insertBefore(layer, plot.nextSibling);  // over the traces, under the hover labels
    }
    var ratio = window.devicePixelRatio || 1, w = Math.round(F.width * ratio), h = Math.round(F.height * ratio);
    if (layer.width !== w || layer.height !== h) {
      layer.width = w; layer.height = h; layer.style.width = F.width + 'px'; layer.style.height = F.height + 'px';
    }
    var ctx = layer.getContext('2d');
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, w, h);
    var drawn = [];
    layer.marks = drawn;
    layer.dataset.painted = dense ? 'fills' : '';
    if (!dense) return;
    var xa = F.xaxis, ya = F.yaxis, ox = xa._offset, oy = ya._offset, lo = current[0], hi = current[1];
    var shown = {};
    gd._fullData.forEach(function (t) { if (t.showlegend) shown[t.name] = t.visible === true; });
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.save();
    ctx.beginPath(); ctx.rect(ox, oy, xa._length, ya._length); ctx.clip();
    tripLines.forEach(function (l, n) {
      if (!shown[l.name]) return;
      ctx.beginPath();
      for (var k = 0; k < tr.pnl.length; k++) {
        if ((tr.pnl[k] > 0) !== (n === 0) || tr.x1[k] < lo || tr.x0[k] > hi) continue;
        ctx.moveTo(ox + xa.c2p(tr.x0[k]), oy + ya.c2p(tr.y0[k]));
        ctx.lineTo(ox + xa.c2p(tr.x1[k]), oy + ya.c2p(tr.y1[k]));
      }
      ctx.strokeStyle = l.line.color; ctx.lineWidth = l.line.width; ctx.stroke();
    });
    fills.forEach(function (f) {
      if (!shown[f.name]) return;
      // The marker library's triangles: half-width r x 2/sqrt(3), from r/2 below the centre to r above.
      var r = f.marker.size / 2, rt = r * 2 / Math.sqrt(3), r2 = r / 2, up = f.marker.symbol === 'triangle-up' ? 1 : -1;
      var a = lowerBound(f.x, lo), b = upperBound(f.x, hi);
      ctx.beginPath();
      for (var i = a; i < b; i++) {
        var px = ox + xa.c2p(f.x[i]), py = oy + ya.c2p(f.y[i]);
        ctx.moveTo(px - rt, py + up * r2); ctx.lineTo(px + rt, py + up * r2); ctx.lineTo(px, py - up * r); ctx.closePath();
        drawn.push({name: f.name, x: f.x[i], y: f.y[i], px: px, py: py});
      }
      ctx.fillStyle = f.marker.color; ctx.fill();
      ctx.strokeStyle = f.marker.line.color; ctx.lineWidth = f.marker.line.width; ctx.stroke();
    });
    ctx.restore();
    // Each round trip's PnL on its panel: a disc at its exit, sized by volume, coloured by result.
    var yp = F.yaxis3, m = tripPnl.marker, oy3 = yp._offset;
    ctx.save();
    ctx.beginPath(); ctx.rect(ox, oy3, xa._length, yp._length); ctx.clip();
    ctx.globalAlpha = m.opacity;
    for (var k = lowerBound(tr.x1, lo), e = upperBound(tr.x1, hi); k < e; k++) {
      var px = ox + xa.c2p(tr.x1[k]), py = oy3 + yp.c2p(tr.pnl[k]);
      ctx.beginPath(); ctx.arc(px, py, m.size[k] / 2, 0, 2 * Math.PI);
      ctx.fillStyle = m.color[k]; ctx.fill();
      drawn.push({name: tripPnl.name, x: tr.x1[k], y: tr.pnl[k], px: px, py: py, yaxis: 'y3'});
    }
    ctx.restore();
  }

  var gaps = D.gaps.map(function (g) { return {values: [msText(g[0])], dvalue: g[1]}; });
  var separators = D.days.slice(1).map(function (t) {
    return {type: 'line', xref: 'x', yref: 'paper', x0: t, x1: t, y0: 0, y1: 1, line: {color: 'rgba(90,90,90,0.35)', width: 1, dash: 'dot'}, layer: 'below'};
  });
  var domains = {y: [0.56, 1], y2: [0.47, 0.545], y3: [0.33, 0.45], y4: [0.15, 0.31], y5: [0, 0.13]};
  var titles = {y: 'price', y2: 'volume', y3: 'round-trip PnL', y4: 'balance', y5: 'drawdown'};
  // No height here: the chart's box has its height from the page's style, and the plot fills it.
  // A height given only here is dropped by the plot's own resize handling (which autosizes a plot
  // that has no width and height both): it deletes the height from this very object, which every
  // later redraw passes on, and the chart collapses to the height of its empty box.
  var layout = {
    margin: {l: 80, r: 20, t: 30, b: 40}, template: 'plotly_white', plot_bgcolor: 'white',
    hovermode: 'closest', hoverdistance: 30, spikedistance: -1, dragmode: 'zoom',
    legend: {orientation: 'h', y: 1.02, x: 0, yanchor: 'bottom', font: {size: 11}},
    xaxis: {type: 'date', rangebreaks: gaps, anchor: 'y5', showspikes: true, spikemode: 'across', spikesnap: 'cursor',
      spikethickness: 1, spikecolor: '#555', spikedash: 'solid', showgrid: true, rangeslider: {visible: false}, gridcolor: '#eeeeee', tickmode: 'array', ticks: 'outside'},
    shapes: separators,
    annotations: [],
    uirevision: 'keep'
  };
  Object.keys(domains).forEach(function (y) {
    var name = 'yaxis' + y.slice(1);
    layout[name] = {domain: domains[y], title: {text: titles[y], font: {size: 12}}, anchor: 'x', gridcolor: '#eeeeee', zerolinecolor: '#bbbbbb',
      fixedrange: false, tickformat: y === 'y' ? '.' + dec + 'f' : ',.0f'};
  });
  layout.yaxis4.title.text = 'balance';
  layout.shapes.push({type: 'line', xref: 'paper', yref: 'y4', x0: 0, x1: 1, y0: D.capital, y1: D.capital, line: {color: '#999', width: 1, dash: 'dash'}});

  var current = full.slice();
  function fit(v, lo, hi) {
    var price = spanOf([v.range].concat(v.lines.map(function (l) { return [l.x, l.y]; }), D.fills.map(function (f) { return [f.x, f.y]; })), lo, hi, false);
    if (price) layout.yaxis.range = price;
    var vol = spanOf([v.vol], lo, hi, true); if (vol) layout.yaxis2.range = [0, vol[1]];
    var pnl = spanOf([[tr.x1, tr.pnl]], lo, hi, true); layout.yaxis3.range = pnl || [-1, 1];
    var balLine = v.equity ? [v.equity.x, v.equity.balance] : [D.balance.x, D.balance.y];
    var ddLine = v.equity ? [v.equity.x, v.equity.drawdown] : [D.drawdown.x, D.drawdown.y];
    var bal = spanOf([balLine].concat(marks.map(function (m) { return [m.x, m.y]; })), lo, hi, false);
    if (bal) layout.yaxis4.range = bal;
    var dd = spanOf([ddLine], lo, hi, true); if (dd) layout.yaxis5.range = dd;
    ['yaxis', 'yaxis2', 'yaxis3', 'yaxis4', 'yaxis5'].forEach(function (a) { layout[a].autorange = false; });
    var ticks = timeTicks(minutes, D.days, lo, hi);
    layout.xaxis.tickvals = ticks[0]; layout.xaxis.ticktext = ticks[1];
    layout.annotations = [{xref: 'paper', yref: 'paper', x: 1, y: 1.0, xanchor: 'right', yanchor: 'bottom', showarrow: false,
      text: 'price: ' + v.detail, font: {size: 11, color: '#555'}}];
    gd.dataset.detail = v.detail;
  }
  function redraw(lo, hi) {
    current = [lo, hi];
    gd.dataset.redrawn = '';
    return ticks().then(function () { return draw(lo, hi); });
  }
  function draw(lo, hi) {
    var v = view(lo, hi);
    fit(v, lo, hi);
    layout.xaxis.range = [msText(lo), msText(hi)];
    layout.xaxis.autorange = false;
    return Plotly.react(gd, traces(v), layout, {responsive: true, displaylogo: false, scrollZoom: true})
      .then(function () { paintTrades(); gd.dataset.redrawn = '1'; });
  }

  var pending = null;
  var ready = (D.tick_count <= TICKS_IN_VIEW ? ticks() : Promise.resolve()).then(function () {
    var first = view(full[0], full[1]);
    fit(first, full[0], full[1]);
    layout.xaxis.range = [msText(full[0]), msText(full[1])];
    var plotted = Plotly.newPlot(gd, traces(first), layout, {responsive: true, displaylogo: false, scrollZoom: true});
    drawDaily(daily);
    return plotted;
  });
  ready.then(function () {
    paintTrades();
    gd.on('plotly_afterplot', paintTrades);  // a resize or a legend click redraws the plot
    gd.on('plotly_relayout', function (ev) {
      var lo = null, hi = null, reset = false;
      Object.keys(ev).forEach(function (key) {
        if (key === 'xaxis.range[0]') lo = toMs(ev[key]);
        else if (key === 'xaxis.range[1]') hi = toMs(ev[key]);
        else if (key === 'xaxis.range') { lo = toMs(ev[key][0]); hi = toMs(ev[key][1]); }
        else if (key === 'xaxis.autorange' && ev[key]) reset = true;
      });
      if (reset) { lo = full[0]; hi = full[1]; }
      if (lo === null || hi === null || isNaN(lo) || isNaN(hi)) return;
      if (lo === current[0] && hi === current[1] && !reset) return;
      if (pending) cancelAnimationFrame(pending);
      pending = requestAnimationFrame(function () { pending = null; redraw(lo, hi); });
    });
    crosshair(gd, D, C, ticks);
    timings.push(performance.now());
    // Where the drawing time goes, for bench/report_page.py: start, inflated, decoded, drawn.
    gd.dataset.timings = timings.map(Math.round).join(' ');
    gd.dataset.readyAt = String(performance.now());
    // The trade list goes in once the panels have been painted: laying out thousands of rows takes
    // the browser seconds, which would otherwise come before anything is seen.
    requestAnimationFrame(function () {
      setTimeout(function () {
        var rows = document.getElementById('trade-rows');
        if (rows) document.getElementById('trade-list').innerHTML = rows.textContent;
        requestAnimationFrame(function () { gd.dataset.listedAt = String(performance.now()); });
        ticks().then(function () { gd.dataset.ready = '1'; });
      }, 0);
    });
  });
  // For a test or a user's console: show the time range [lo, hi] (milliseconds or date text).
  gd.showRange = function (lo, hi) { return redraw(toMs(lo), toMs(hi)); };
}

// One crosshair across every time panel at the hovered time, whichever panel the pointer is in,
// and a readout of every panel's value at that time: the price (last, bid, ask), the strategy's
// variables, the tick's volume, and the balance and drawdown marked at that tick (position and cash
// after the fills so far, at the tick's last price), so the panels read together.
function crosshair(gd, D, C, ticks) {
  var line = document.createElement('div');
  line.id = 'crosshair';
  line.style.cssText = 'position:absolute;width:0;border-left:1px dashed #444;pointer-events:none;display:none;z-index:5';
  var readout = document.createElement('div');
  readout.id = 'readout';
  readout.style.cssText = 'position:absolute;right:20px;top:0;font-size:11px;background:rgba(255,255,255,0.92);' +
    'border:1px solid #ddd;padding:2px 6px;pointer-events:none;display:none;z-index:6;white-space:nowrap';
  gd.style.position = 'relative';
  gd.appendChild(line);
  gd.appendChild(readout);
  var L = D.ledger, peakAt = [], peak = -Infinity, T = null;
  ticks().then(function () { T = C.t; });
  for (var i = 0; i < D.balance.y.length; i++) { peak = Math.max(peak, D.balance.y[i], D.capital); peakAt.push(peak); }
  function fmt(v, d) { return isFinite(v) ? v.toLocaleString('en-US', {minimumFractionDigits: d, maximumFractionDigits: d}) : 'n/a'; }
  function values(t) {
    if (!T) return null;
    var i = upperBound(T, t) - 1;
    if (i < 0) return null;
    var f = upperBound(L.t, T[i]) - 1, pos = f >= 0 ? L.pos[f] : 0, cash = f >= 0 ? L.cash[f] : D.capital;
    var equity = cash + pos * C.last[i] * D.size;
    var b = upperBound(D.balance.x, T[i]) - 1, top = Math.max(b >= 0 ? peakAt[b] : D.capital, equity);
    var out = {time: msText(T[i]), last: C.last[i], volume: C.vol[i], balance: equity, drawdown: equity - top, position: pos};
    if (D.quotes) { out.bid = C.bid[i]; out.ask = C.ask[i]; }
    D.lines.forEach(function (name) { var k = upperBound(C.vt, t) - 1; out[name] = k >= 0 ? C['v:' + name][k] : NaN; });
    return out;
  }
  gd.readAt = values;
  gd.on('plotly_hover', function (ev) {
    var F = gd._fullLayout, xa = F.xaxis, p = ev.points && ev.points[0];
    if (!p || p.xaxis._id !== 'x') return;
    var x = xa._offset + xa.d2p(p.x), t = xa.d2l(p.x);
    var top = F.yaxis._offset, bottom = F.yaxis5._offset + F.yaxis5._length;
    line.style.left = x + 'px'; line.style.top = top + 'px'; line.style.height = (bottom - top) + 'px';
    line.style.display = 'block';
    line.dataset.x = String(t);
    var v = values(t);
    if (!v) return;
    var parts = [v.time, 'last ' + fmt(v.last, D.decimals)];
    if (D.quotes) parts.push('bid ' + fmt(v.bid, D.decimals), 'ask ' + fmt(v.ask, D.decimals));
    D.lines.forEach(function (name) { parts.push(name + ' ' + fmt(v[name], D.decimals + 2)); });
    parts.push('volume ' + fmt(v.volume, 0), 'position ' + v.position, 'balance ' + fmt(v.balance, 2), 'drawdown ' + fmt(v.drawdown, 2));
    readout.textContent = parts.join('  |  ');
    readout.style.top = (top - 18) + 'px';
    readout.style.display = 'block';
  });
  gd.on('plotly_unhover', function () { line.style.display = 'none'; });
}

function drawDaily(daily) {
  var colours = daily.net.map(function (v) { return v >= 0 ? '#1a9641' : '#d7191c'; });
  var custom = daily.net.map(function (_, i) { return [daily.trades[i], daily.costs[i], daily.balance[i]]; });
  Plotly.newPlot('daily', [
    {type: 'bar', x: daily.dates, y: daily.net, name: 'daily net PnL', customdata: custom, marker: {color: colours},
      hovertemplate: '%{x}<br>net PnL %{y:,.2f}<br>trades %{customdata[0]:,.0f}<br>costs %{customdata[1]:,.2f}<br>balance %{customdata[2]:,.2f}<extra></extra>'},
    {type: 'histogram', x: daily.net, name: 'days', marker: {color: '#2b83ba'}, nbinsx: daily.bins, xaxis: 'x2', yaxis: 'y2',
      hovertemplate: 'net PnL %{x}<br>%{y} days<extra></extra>'}
  ], {
    margin: {l: 70, r: 20, t: 40, b: 50}, showlegend: false, bargap: 0.15, template: 'plotly_white',
    xaxis: {type: 'category', nticks: 12, domain: [0, 0.6]}, yaxis: {title: {text: 'net PnL'}, tickformat: ',.0f'},
    xaxis2: {domain: [0.68, 1], anchor: 'y2', title: {text: 'daily net PnL'}},
    yaxis2: {anchor: 'x2', title: {text: 'days'}, dtick: daily.dates.length <= 12 ? 1 : null},
    annotations: [
      {text: 'daily net PnL', xref: 'paper', yref: 'paper', x: 0.3, y: 1.08, showarrow: false, xanchor: 'center'},
      {text: 'distribution of daily net PnL', xref: 'paper', yref: 'paper', x: 0.84, y: 1.08, showarrow: false, xanchor: 'center'}]
  }, {responsive: true, displaylogo: false});
}

(function () {
  var D = JSON.parse(document.getElementById('report-data').textContent);
  var daily = JSON.parse(document.getElementById('daily-data').textContent);
  var t0 = performance.now();
  function loadTicks() {
    return inflate(document.getElementById('report-ticks').textContent).then(function (buffer) { return unpack(buffer, D.tick_columns); });
  }
  inflate(document.getElementById('report-columns').textContent).then(function (buffer) {
    var t1 = performance.now(), columns = unpack(buffer, D.columns), t2 = performance.now();
    drawReport(D, columns, daily, loadTicks, [t0, t1, t2]);
  });
})();
