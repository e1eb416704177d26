"""What the chart tests read back from a bokeh figure."""
import numpy as np
import pandas as pd
from bokeh.models import DatetimeTickFormatter, GlyphRenderer, HoverTool

DAY_MS = 86400 * 1000.0


def glyphs(fig, kind):
    """The glyphs of one kind ("Line", "VBar", ...) in drawing order."""
    return [r.glyph for r in fig.renderers if isinstance(r, GlyphRenderer) and type(r.glyph).__name__ == kind]


def renderers(fig, kind):
    return [r for r in fig.renderers if isinstance(r, GlyphRenderer) and type(r.glyph).__name__ == kind]


def legend_labels(fig):
    return [item.label.value for item in fig.legend[0].items]


def hover(fig):
    tools = [t for t in fig.tools if isinstance(t, HoverTool)]
    assert len(tools) == 1
    return tools[0]


def assert_date_axis(fig):
    (fmt,) = [a.formatter for a in fig.xaxis]
    assert isinstance(fmt, DatetimeTickFormatter) and fmt.months == "%Y-%m"


def assert_common_style(fig, xgrid, legend):
    """Background, white grid lines where given, the 12pt title and, with legend entries, the legend
    at the top left over a see-through background."""
    assert fig.background_fill_color == "#EFE8E2"
    assert fig.title.text_font_size == "12pt"
    assert all(g.grid_line_color == "white" for g in fig.ygrid)
    if xgrid:
        assert all(g.grid_line_color == "white" for g in fig.xgrid)
    else:
        assert all(g.grid_line_color != "white" for g in fig.xgrid)
    if legend:
        assert fig.legend[0].location == "top_left"
        assert fig.legend[0].background_fill_alpha == 0.4
    assert fig.width == 600 and fig.height == 300 and fig.sizing_mode == "scale_width"


def column(fig_or_renderer, name):
    source = fig_or_renderer.data_source
    return np.asarray(source.data[name])


def ms(timestamps):
    """Timestamps as bokeh's datetime unit (milliseconds since the epoch)."""
    return np.asarray(pd.DatetimeIndex(timestamps).as_unit("ns").asi8 // 10**6, dtype=float)
