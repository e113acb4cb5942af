#include "host/plot/svg.h"

#include "host/plot/svg_draw.h"
#include "host/plot/svg_layout.h"
#include "host/plot/svg_writer.h"

namespace tool {

using namespace svg_plot;

std::string plot_svg(const PlotData& d) {
    const Layout l = layout_of(d);
    SvgWriter s;
    std::size_t published = 0, abandoned = 0;
    for (const PlotRound& r : d.rounds) (r.published ? published : abandoned) += 1;
    draw_head(s, d, l, published, abandoned);
    for (const Panel& panel : l.panels) draw_frame(s, d, panel);
    draw_periods(s, d.periods, l);
    s.element("g").attr("class", "readings").open();
    for (const Panel& panel : l.panels) {
        for (std::size_t i = panel.first; i < panel.first + panel.count; ++i)
            draw_reading(s, d, l, panel, i);
        draw_legend(s, d, panel);
    }
    s.close();
    draw_abandoned(s, d, l);
    draw_alarms(s, l, [&](std::size_t a, const glacio::AlarmRow& row, double y) {
        draw_lane(s, d, l, a, row, y);
    });
    draw_time_axis(s, l);
    draw_key(s, l);
    return s.finish();
}

}  // namespace tool
