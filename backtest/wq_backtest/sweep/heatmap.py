"""heatmap.png: a sweep's target over its first two varied parameters, or a line over its one.

The grid is drawn with Pillow: cells, their values, the axes, a colour bar
and the labels are a few dozen calls into its C drawing and FreeType text,
with none of a general charting library's layers in between: heatmap.png can
only be drawn once the last trial is in, so whatever it costs the user waits
for. Pillow writes the PNG file too. The colours are viridis (its 256 entries
below), clipped to the 5th-95th percentile so that a few outliers do not wash
out the rest; the text is DejaVu Sans, which matplotlib carries (Pillow's own font
when it cannot be found). A sweep of one parameter gets a line chart from
matplotlib, which has the ticks and scales a line needs.
"""

import functools
import importlib.util
import io
import math
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from .ranking import surface
from .trial_records import TrialRecord

if TYPE_CHECKING:
    from PIL import Image, ImageFont

    from .space import Dimension

DPI = 110  # pixels an inch: the picture's inches (below) times this
CLIP_TEXT = "colours clipped to the 5th-95th percentile"
TEXT = (0, 0, 0)
NOTE = (0x55, 0x55, 0x55)
WHITE = (255, 255, 255)
VIRIDIS = (
    "44015444025645045745055946075a46085c460a5d460b5e470d60470e61471063471164471365481467481668481769"
    "48186a481a6c481b6d481c6e481d6f481f70482071482173482374482475482576482677482878482979472a7a472c7a"
    "472d7b472e7c472f7d46307e46327e46337f463480453581453781453882443983443a83443b84433d84433e85423f85"
    "4240864241864142874144874045884046883f47883f48893e49893e4a893e4c8a3d4d8a3d4e8a3c4f8a3c508b3b518b"
    "3b528b3a538b3a548c39558c39568c38588c38598c375a8c375b8d365c8d365d8d355e8d355f8d34608d34618d33628d"
    "33638d32648e32658e31668e31678e31688e30698e306a8e2f6b8e2f6c8e2e6d8e2e6e8e2e6f8e2d708e2d718e2c718e"
    "2c728e2c738e2b748e2b758e2a768e2a778e2a788e29798e297a8e297b8e287c8e287d8e277e8e277f8e27808e26818e"
    "26828e26828e25838e25848e25858e24868e24878e23888e23898e238a8d228b8d228c8d228d8d218e8d218f8d21908d"
    "21918c20928c20928c20938c1f948c1f958b1f968b1f978b1f988b1f998a1f9a8a1e9b8a1e9c891e9d891f9e891f9f88"
    "1fa0881fa1881fa1871fa28720a38620a48621a58521a68522a78522a88423a98324aa8325ab8225ac8226ad8127ad81"
    "28ae8029af7f2ab07f2cb17e2db27d2eb37c2fb47c31b57b32b67a34b67935b77937b87838b9773aba763bbb753dbc74"
    "3fbc7340bd7242be7144bf7046c06f48c16e4ac16d4cc26c4ec36b50c46a52c56954c56856c66758c7655ac8645cc863"
    "5ec96260ca6063cb5f65cb5e67cc5c69cd5b6ccd5a6ece5870cf5773d05675d05477d1537ad1517cd2507fd34e81d34d"
    "84d44b86d54989d5488bd6468ed64590d74393d74195d84098d83e9bd93c9dd93ba0da39a2da37a5db36a8db34aadc32"
    "addc30b0dd2fb2dd2db5de2bb8de29bade28bddf26c0df25c2df23c5e021c8e020cae11fcde11dd0e11cd2e21bd5e21a"
    "d8e219dae319dde318dfe318e2e418e5e419e7e419eae51aece51befe51cf1e51df4e61ef6e620f8e621fbe723fde725"
)
_LUT: list[tuple[int, int, int]] = [
    (int(VIRIDIS[i : i + 2], 16), int(VIRIDIS[i + 2 : i + 4], 16), int(VIRIDIS[i + 4 : i + 6], 16))
    for i in range(0, len(VIRIDIS), 6)
]


def colour(value: float, clip: tuple[float, float]) -> tuple[int, int, int]:
    """The colour of ``value`` on the scale ``clip``: below or above it, the end colours."""
    low, high = clip
    share = (value - low) / (high - low) if high > low else 0.5
    return _LUT[min(255, max(0, int(share * 256)))]


def _px(points: float) -> int:
    return round(points * DPI / 72)


def picture_inches(columns: int, rows: int) -> tuple[float, float]:
    """The picture grows with the grid (within bounds), so that cells and labels keep a readable size."""
    return min(16.0, max(8.0, 2.5 + 0.45 * columns)), min(12.0, max(5.5, 2.0 + 0.32 * rows))


def tick_text(value: object) -> str:
    """A parameter's value as its axis shows it: a float drawn from a continuous range to six
    significant digits, anything else as written."""
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def labelled(values: Sequence[object], inches: float, across: bool = True) -> list[int]:
    """The indexes of the values that get a label: every k-th, k chosen so that the labels fit side by
    side. Along x a label takes about 0.085 inch a character plus a gap, along y a line of about a
    quarter inch; the axes take about four fifths of the picture."""
    longest = max((len(tick_text(v)) for v in values), default=1)
    room = 0.085 * longest + 0.2 if across else 0.25
    most = max(2, int(inches * 0.8 / room))
    return list(range(0, len(values), max(1, math.ceil(len(values) / most))))


def _over_others(dims: Sequence["Dimension"]) -> str:
    return f" (best over {', '.join(d.name for d in dims[2:])})" if len(dims) > 2 else ""


def title_of(dims: Sequence["Dimension"], target: str) -> str:
    return f"{target} by {', '.join(d.name for d in dims[:2])}{_over_others(dims)}"


def scale_ticks(low: float, high: float, most: int = 9) -> list[tuple[float, str]]:
    """Round values for the colour bar's ticks within [low, high], with their labels: steps of 1, 2,
    2.5 or 5 times a power of ten, at most ``most`` of them."""
    if not high > low:
        return [(low, f"{low:.4g}")]
    raw = (high - low) / (most - 1)
    power = 10.0 ** math.floor(math.log10(raw))
    step = next(m * power for m in (1, 2, 2.5, 5, 10) if m * power >= raw * (1 - 1e-9))
    decimals = max(0, -math.floor(math.log10(step) + 1e-9) + (1 if round(step / power, 6) == 2.5 else 0))
    first = math.ceil(low / step - 1e-9)
    ticks = []
    for k in range(first, first + most + 1):
        value = k * step
        if value > high + step * 1e-9:
            break
        big = abs(value) >= 1e6 or (0 < step < 1e-4)
        text = f"{value:.3g}" if big else f"{value:.{decimals}f}"
        ticks.append((value, text.lstrip("-") if text.strip("-0.") == "" else text))  # no "-0.0"
    return ticks


# ---- fonts -------------------------------------------------------------------


@functools.cache
def _font_file() -> str | None:
    """DejaVu Sans from matplotlib's data, found without importing matplotlib."""
    spec = importlib.util.find_spec("matplotlib")
    for folder in (spec.submodule_search_locations or []) if spec is not None else []:
        path = os.path.join(folder, "mpl-data", "fonts", "ttf", "DejaVuSans.ttf")
        if os.path.isfile(path):
            return path
    return None


@functools.cache
def font(points: float) -> "ImageFont.FreeTypeFont | ImageFont.ImageFont":
    from PIL import ImageFont

    size = _px(points)
    path = _font_file()
    if path is not None:
        try:
            return ImageFont.truetype(path, size)
        except OSError:
            pass
    try:
        return ImageFont.load_default(size)
    except TypeError:  # a Pillow without sized default fonts
        return ImageFont.load_default()


def warm(columns: int | None = None, rows: int | None = None) -> None:
    """Imports Pillow and loads the fonts, so that drawing after the last trial only draws; with the
    grid's ``columns`` and ``rows``, also draws its colour bar, whose size they decide."""
    from PIL import Image, ImageDraw, PngImagePlugin  # noqa: F401

    for points in (6, 7, 8, 9, 10, 12):
        font(points).getbbox("0.123456789-e+")
    if columns and rows:
        size = _size(picture_inches(columns, rows))
        for noted in (False, True):
            _bar_image(*_bar_size(size, noted))


# ---- what is drawn ---------------------------------------------------------------


Box = tuple[int, int, int, int]  # left, top, right, bottom, in pixels from the picture's top left


@dataclass
class Label:
    text: str
    box: Box  # where its ink may reach: the text's own box at its place


@dataclass
class Cell:
    value: float | None
    box: Box
    fill: tuple[int, int, int]
    text: Label | None = None  # the value written in the cell, when the cells are large enough
    ink: str = ""  # the text's colour: "black" on light cells, "white" on dark ones


@dataclass
class HeatmapPicture:
    """What heatmap.png shows, where (pixels): for the tests and for anyone checking the picture."""

    size: tuple[int, int]
    title: Label
    axes: Box
    x_label: Label
    y_label: Label
    x_ticks: list[Label] = field(default_factory=list)
    y_ticks: list[Label] = field(default_factory=list)
    cells: dict[tuple[int, int], Cell] = field(default_factory=dict)  # (x index, y index) -> cell
    clip: tuple[float, float] | None = None  # the colour scale; None when no trial has a value
    bar: Box | None = None  # the colour bar's scale, its two end triangles above and below
    bar_ticks: list[tuple[float, Label]] = field(default_factory=list)
    bar_label: Label | None = None
    note: Label | None = None


def _height(f: Any) -> int:
    ascent, descent = f.getmetrics()
    return int(ascent + descent)


def _width(f: Any, text: str) -> int:
    return math.ceil(f.getlength(text))


class _Canvas:
    """Pillow's drawing with the texts recorded where they land."""

    def __init__(self, size: tuple[int, int]) -> None:
        from PIL import Image, ImageDraw

        self.image = Image.new("RGB", size, WHITE)
        self.draw = ImageDraw.Draw(self.image)

    def text(self, at: tuple[float, float], text: str, f: Any, fill: tuple[int, int, int], anchor: str) -> Label:
        self.draw.text(at, text, fill=fill, font=f, anchor=anchor)
        box = self.draw.textbbox(at, text, font=f, anchor=anchor)
        return Label(text, (int(box[0]), int(box[1]), int(box[2]), int(box[3])))

    def upright(self, centre: tuple[float, float], text: str, f: Any, fill: tuple[int, int, int]) -> Label:
        """``text`` turned a quarter left (read from the bottom up), centred on ``centre``."""
        from PIL import Image, ImageDraw

        width, height = _width(f, text) + 2, _height(f) + 2
        strip = Image.new("L", (width, height), 0)
        ImageDraw.Draw(strip).text((1, 1), text, fill=255, font=f, anchor="la")
        strip = strip.rotate(90, expand=True)
        left, top = round(centre[0] - strip.width / 2), round(centre[1] - strip.height / 2)
        self.image.paste(fill, (left, top, left + strip.width, top + strip.height), strip)
        return Label(text, (left, top, left + strip.width, top + strip.height))


def _size(inches: tuple[float, float]) -> tuple[int, int]:
    return round(inches[0] * DPI), round(inches[1] * DPI)


def _margins(noted: bool) -> tuple[int, int]:
    """(top, bottom): the room above the axes (the title) and below them (ticks, the x label, and the
    note on clipped colours when there is one)."""
    label, title, note = font(10), font(12), font(7)
    top = _px(8) + _height(title) + _px(6)
    line = _height(label)
    bottom = _px(8) + (_height(note) + _px(3) if noted else 0) + line + _px(4) + line + _px(3.5) + _px(3.5)
    return top, bottom


def _bar_size(size: tuple[int, int], noted: bool) -> tuple[int, int, int]:
    """(width, height, end triangles' height) of the colour bar, which spans the axes' height."""
    top, bottom = _margins(noted)
    height = size[1] - top - bottom
    return max(12, round(height / 20)), height, round(height * 0.05)


@functools.lru_cache(maxsize=4)
def _bar_image(width: int, height: int, end: int) -> "Image.Image":
    """The colour bar: the scale from bottom (first colour) to top (last), a triangle of each end
    colour above and below, outlined; drawn four times as large and scaled down, for smooth edges.
    Kept for the next picture of its size (warm() draws it while the trials run); only read."""
    import numpy as np
    from PIL import Image, ImageDraw

    k = 4
    w, h, e = width * k, height * k, end * k
    inner = h - 2 * e
    picture = Image.new("RGBA", (w, h), (255, 255, 255, 0))
    rows = np.minimum(255, (np.arange(inner)[::-1] * 256 // max(1, inner))).astype(int)
    table = np.array(_LUT, dtype=np.uint8)
    scale = np.repeat(table[rows][:, None, :], w, axis=1)
    alpha = np.full((inner, w, 1), 255, dtype=np.uint8)
    picture.paste(Image.fromarray(np.concatenate([scale, alpha], axis=2), "RGBA"), (0, e))
    draw = ImageDraw.Draw(picture)
    draw.polygon([(0, e), (w / 2, 0), (w - 1, e)], fill=_LUT[-1])
    draw.polygon([(0, h - e), (w / 2, h - 1), (w - 1, h - e)], fill=_LUT[0])
    line = round(k * 1.1)
    outline = [(0, e), (w / 2, 0), (w - 1, e), (w - 1, h - e), (w / 2, h - 1), (0, h - e), (0, e)]
    draw.line(outline, fill=TEXT, width=line, joint="curve")
    return picture.resize((width, height), Image.Resampling.LANCZOS)


def draw_grid(
    xs: Sequence[object],
    ys: Sequence[object],
    z: Sequence[Sequence[float | None]],
    dims: Sequence["Dimension"],
    target: str,
) -> tuple["Image.Image", HeatmapPicture]:
    """The heatmap of ``z[y][x]`` (None where no trial has a value), and what it shows where."""
    from ..output.pages.sweep import clip_note, clip_range

    values = [v for line in z for v in line if v is not None and math.isfinite(v)]
    clip = clip_range(values)
    inches = picture_inches(len(xs), len(ys))
    size = _size(inches)
    canvas = _Canvas(size)
    label_font, title_font, note_font = font(10), font(12), font(7)
    pad, tick, gap = _px(8), _px(3.5), _px(3.5)
    at_x, at_y = labelled(xs, inches[0]), labelled(ys, inches[1], across=False)
    note = clip_note(values, clip)
    line = _height(label_font)

    # The margins, from the texts that sit in them.
    top, bottom = _margins(bool(note))
    y_tick_width = max((_width(label_font, tick_text(ys[j])) for j in at_y), default=0)
    left = pad + line + _px(4) + y_tick_width + gap + tick
    ticks = scale_ticks(*clip) if clip is not None else []
    bar_width, _, end = _bar_size(size, bool(note))
    right = pad
    if clip is not None:
        bar_tick_width = max(_width(label_font, text) for _, text in ticks)
        right += line + _px(4) + bar_tick_width + gap + tick + bar_width + round(0.035 * size[0])
    # The first and last x labels, centred under their cells, may reach past the axes: room for them.
    if at_x:
        half_cell = (size[0] - left - right) / len(xs) / 2
        left = max(left, pad + math.ceil(_width(label_font, tick_text(xs[at_x[0]])) / 2 - half_cell))
        if at_x[-1] == len(xs) - 1:
            right = max(right, pad + math.ceil(_width(label_font, tick_text(xs[-1])) / 2 - half_cell))
    axes = (left, top, size[0] - right, size[1] - bottom)
    ax0, ay0, ax1, ay1 = axes

    picture = HeatmapPicture(
        size=size,
        title=canvas.text(((ax0 + ax1) / 2, ay0 - _px(6)), title_of(dims, target), title_font, TEXT, "ms"),
        axes=axes,
        x_label=Label("", axes),
        y_label=Label("", axes),
        clip=clip,
    )
    # The cells; rows from the bottom up, as the values of the second parameter grow.
    edges_x = [ax0 + round(i * (ax1 - ax0) / len(xs)) for i in range(len(xs) + 1)]
    edges_y = [ay1 - round(j * (ay1 - ay0) / len(ys)) for j in range(len(ys) + 1)]
    inch_x, inch_y = inches[0] / len(xs), inches[1] / len(ys)
    written = clip is not None and inch_x >= 0.42 and inch_y >= 0.2
    cell_font = font(max(6, min(9, int(inch_x * 14))))
    middle = (clip[0] + clip[1]) / 2 if clip is not None else 0.0
    for j, row in enumerate(z):
        for i, value in enumerate(row):
            box = (edges_x[i], edges_y[j + 1], edges_x[i + 1], edges_y[j])
            if clip is None or value is None or not math.isfinite(value):
                picture.cells[(i, j)] = Cell(None, box, WHITE)
                continue
            cell = picture.cells[(i, j)] = Cell(value, box, colour(value, clip))
            canvas.draw.rectangle((box[0], box[1], box[2] - 1, box[3] - 1), fill=cell.fill)
    # The texts after every cell: a text wider than its cell is not covered by the next one.
    for cell in picture.cells.values():
        if written and cell.value is not None:
            cell.ink = "black" if cell.value > middle else "white"
            centre = ((cell.box[0] + cell.box[2]) / 2, (cell.box[1] + cell.box[3]) / 2)
            ink = TEXT if cell.ink == "black" else WHITE
            cell.text = canvas.text(centre, f"{cell.value:.3g}", cell_font, ink, "mm")
    canvas.draw.rectangle((ax0, ay0, ax1, ay1), outline=TEXT, width=1)

    # The ticks and their labels, at the cells' middles.
    for i in at_x:
        x = (edges_x[i] + edges_x[i + 1]) / 2
        canvas.draw.line([(x, ay1), (x, ay1 + tick)], fill=TEXT, width=1)
        picture.x_ticks.append(canvas.text((x, ay1 + tick + gap), tick_text(xs[i]), label_font, TEXT, "mt"))
    for j in at_y:
        y = (edges_y[j] + edges_y[j + 1]) / 2
        canvas.draw.line([(ax0 - tick, y), (ax0, y)], fill=TEXT, width=1)
        picture.y_ticks.append(canvas.text((ax0 - tick - gap, y), tick_text(ys[j]), label_font, TEXT, "rm"))
    picture.x_label = canvas.text(
        ((ax0 + ax1) / 2, ay1 + tick + gap + line + _px(4)), dims[0].name, label_font, TEXT, "mt"
    )
    y_centre = ((ax0 - tick - gap - y_tick_width - _px(4) - line / 2), (ay0 + ay1) / 2)
    picture.y_label = canvas.upright(y_centre, dims[1].name, label_font, TEXT)

    if clip is not None:
        bx0 = ax1 + round(0.035 * size[0])
        bar = _bar_image(bar_width, ay1 - ay0, end)
        canvas.image.paste(bar, (bx0, ay0), bar)
        scale = (bx0, ay0 + end, bx0 + bar_width, ay1 - end)
        picture.bar = scale
        low, high = clip
        for value, text in ticks:
            share = (value - low) / (high - low) if high > low else 0.5
            y = scale[3] - share * (scale[3] - scale[1])
            canvas.draw.line([(scale[2], y), (scale[2] + tick, y)], fill=TEXT, width=1)
            picture.bar_ticks.append((value, canvas.text((scale[2] + tick + gap, y), text, label_font, TEXT, "lm")))
        label_x = scale[2] + tick + gap + max(_width(label_font, t) for _, t in ticks) + _px(4) + line / 2
        picture.bar_label = canvas.upright((label_x, (ay0 + ay1) / 2), f"{target} ({CLIP_TEXT})", label_font, TEXT)
    if note:
        picture.note = canvas.text(
            (round(0.01 * size[0]), size[1] - round(0.005 * size[1])), note, note_font, NOTE, "ld"
        )
    return canvas.image, picture


def _draw_line(xs: Sequence[object], line: Sequence[float | None], dim: "Dimension", target: str) -> Any:
    """One parameter's line chart (matplotlib); the figure."""
    import numpy as np
    from matplotlib.figure import Figure

    width = picture_inches(len(xs), 1)[0]
    fig = Figure(figsize=(width, 4.5), dpi=DPI)
    ax = fig.add_subplot()
    ax.plot(range(len(xs)), [np.nan if v is None else v for v in line], marker="o", color="#1f77b4")
    at = labelled(xs, width)
    ax.set_xticks(at, [tick_text(xs[i]) for i in at])
    ax.set_xlabel(dim.name)
    ax.set_ylabel(target)
    ax.grid(alpha=0.3)
    ax.set_title(title_of([dim], target))
    fig.tight_layout()
    return fig


def prepare_heatmap(dims: Sequence["Dimension"]) -> None:
    """Ahead of the trials: what the sweep's picture is drawn with, imported and warm."""
    if len(dims) > 1:
        # A continuous range's values are known only once drawn: its picture's size is not.
        if dims[0].continuous or dims[1].continuous:
            warm()
        else:
            warm(len(dims[0].values), len(dims[1].values))
        return
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.backends.backend_agg  # noqa: F401
    import matplotlib.figure  # noqa: F401


def heatmap_png(
    ranked: Sequence[TrialRecord],
    dims: Sequence["Dimension"],
    target: str,
    keep: Callable[[Any], object] | None = None,
) -> bytes:
    """heatmap.png's bytes: the target over the first two varied parameters, each cell the best over
    any further ones (a line for one parameter). ``keep``, when given, is called with what was drawn:
    the HeatmapPicture of a grid, the matplotlib figure of a line.

    Bytes rather than a file, so that the picture can be drawn (by the sweep's chart helper) before
    the output folder's record names heatmap.png among the files being written."""
    xs, ys, z = surface(ranked, dims, target)
    png = io.BytesIO()
    if len(dims) == 1:
        drawn: Any = _draw_line(xs, z[0], dims[0], target)
        drawn.savefig(png, format="png")
    else:
        image, drawn = draw_grid(xs, ys, z, dims, target)
        image.save(png, format="PNG", compress_level=1)  # zlib's fastest: flat cells and text pack well at any
    if keep is not None:
        keep(drawn)
    return png.getvalue()
