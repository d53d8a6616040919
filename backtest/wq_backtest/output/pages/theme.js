// The look every page's charts share: a white ground, a light grid and the same toolbar.
var THEME = (function () {
  var axis = {gridcolor: '#eeeeee', zerolinecolor: '#bbbbbb'};
  var config = {responsive: true, displaylogo: false};
  // The layout with the shared ground and every axis's grid, where the layout does not set its own.
  function layout(own) {
    var out = Object.assign({paper_bgcolor: 'white', plot_bgcolor: 'white'}, own);
    Object.keys(out).forEach(function (key) {
      if (/^[xy]axis[0-9]*$/.test(key)) { out[key] = Object.assign({}, axis, out[key]); }
    });
    return out;
  }
  return {axis: axis, config: config, layout: layout};
})();
