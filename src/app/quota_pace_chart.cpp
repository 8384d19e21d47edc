#include "app/quota_pace_chart.hpp"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "app/icons.hpp"
#include "desktop/snapshot_view.hpp"

namespace vigilorb::app {

// The pace line, in red while the pace runs out before the reset: a red picked again when the
// palette changes, since one that reads on a light window vanishes on a dark one.
class PaceLabel : public QLabel {
public:
    explicit PaceLabel(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setForegroundRole(QPalette::PlaceholderText);
        hide();
    }

    // Hidden while there is no pace to tell.
    void showPace(const QString& text, bool warns) {
        if (text == this->text() && warns == warns_) return;
        setText(text);
        setVisible(!text.isEmpty());
        if (warns != warns_) {
            warns_ = warns;
            colour();
        }
    }

protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange && warns_ && !recolouring_) colour();
    }

private:
    void colour() {
        recolouring_ = true;
        if (warns_) {
            QPalette p = palette();
            p.setColor(QPalette::WindowText, alertRed(p.color(QPalette::Window)));
            setPalette(p);
            setForegroundRole(QPalette::WindowText);
        } else {
            // The inherited palette again: a red set for an earlier warning must not stay.
            setPalette(QPalette());
            setForegroundRole(QPalette::PlaceholderText);
        }
        recolouring_ = false;
    }
    bool warns_ = false;
    bool recolouring_ = false;
};

QuotaPaceChart::QuotaPaceChart(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(48);
}

void QuotaPaceChart::setWindow(std::vector<store::QuotaSample> readings, const QuotaWindow& window,
                               std::optional<store::PaceProjection> projection, Date now) {
    readings_ = std::move(readings);
    window_ = window;
    projection_ = std::move(projection);
    now_ = now;
    setAccessibleDescription(QString::fromStdString(desktop::paceText(projection_, now_)));
    update();
}

void QuotaPaceChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QColor background = pal.color(QPalette::Window);
    QRectF area = QRectF(rect()).adjusted(1, 4, -1, -4);

    // The time axis: the window's span when known, else from the first reading to now.
    Date start = store::windowStart(window_, now_);
    Date end = window_.resetsAt && *window_.resetsAt > now_ ? *window_.resetsAt : now_;
    if (!window_.resetsAt || !store::windowSpan(window_)) {
        start = readings_.empty() ? now_ - 3600 : std::min(readings_.front().capturedAt, now_ - 60);
        if (projection_ && projection_->runsOutAt && *projection_->runsOutAt > end) end = *projection_->runsOutAt;
    }
    if (!(end - start > 0)) return;
    auto x = [&](Date t) { return area.left() + area.width() * std::clamp((t - start) / (end - start), 0.0, 1.0); };
    auto y = [&](double used) { return area.bottom() - area.height() * std::clamp(used, 0.0, 100.0) / 100.0; };

    QColor grid = pal.color(QPalette::PlaceholderText);
    grid.setAlphaF(0.35);
    p.setPen(QPen(grid, 1));
    p.setBrush(pal.color(QPalette::Base));
    p.drawRoundedRect(area, 3, 3);
    p.setPen(QPen(grid, 1, Qt::DotLine));
    p.drawLine(QPointF(area.left(), y(80)), QPointF(area.right(), y(80)));

    // Use as a step line: the history records changes, so a value holds until the next one.
    QColor used = pal.color(QPalette::Highlight);
    QPainterPath line;
    bool started = false;
    double last = 0;
    for (const auto& r : readings_) {
        if (r.capturedAt < start || r.capturedAt > now_ + store::paceClockTolerance) continue;
        if (!started) {
            line.moveTo(x(r.capturedAt), y(r.usedPercentage));
            started = true;
        } else {
            line.lineTo(x(r.capturedAt), y(last));
            line.lineTo(x(r.capturedAt), y(r.usedPercentage));
        }
        last = r.usedPercentage;
    }
    if (started) {
        line.lineTo(x(now_), y(last));
        // One reading alone makes no line.
        if (line.elementCount() == 2 && line.elementAt(0).x == line.elementAt(1).x) {
            p.setPen(Qt::NoPen);
            p.setBrush(used);
            p.drawEllipse(QPointF(x(now_), y(last)), 2.5, 2.5);
        }
        QPainterPath fill = line;
        fill.lineTo(x(now_), area.bottom());
        fill.lineTo(fill.elementAt(0).x, area.bottom());
        fill.closeSubpath();
        QColor shade = used;
        shade.setAlphaF(0.2);
        p.fillPath(fill, shade);
        p.setPen(QPen(used, 2));
        p.setBrush(Qt::NoBrush);
        p.drawPath(line);
    }

    // Ahead of now: where this pace leads.
    if (started && projection_ && projection_->percentPerHour > 0) {
        Date until = projection_->runsOutAt && !projection_->lastsUntilReset ? std::max(*projection_->runsOutAt, now_) : end;
        double reached = projection_->runsOutAt && !projection_->lastsUntilReset
                             ? 100
                             : last + projection_->percentPerHour * (until - now_) / 3600;
        QColor ahead = projection_->lastsUntilReset ? pal.color(QPalette::PlaceholderText) : alertRed(background);
        p.setPen(QPen(ahead, 2, Qt::DashLine));
        p.drawLine(QPointF(x(now_), y(last)), QPointF(x(until), y(reached)));
        if (!projection_->lastsUntilReset) {
            p.setBrush(ahead);
            p.drawEllipse(QPointF(x(until), y(100)), 3, 3);
        }
    }

    QColor nowMark = pal.color(QPalette::WindowText);
    nowMark.setAlphaF(0.6);
    p.setPen(QPen(nowMark, 1));
    p.drawLine(QPointF(x(now_), area.top()), QPointF(x(now_), area.bottom()));
}

QuotaForesight::QuotaForesight(const store::QuotaHistory* history, const AccountQuotaSnapshot& quota,
                               const QuotaWindow& window, Date now, QWidget* parent)
    : QWidget(parent),
      // The snapshot's own reading is added at each showTime().
      stored_(store::storedReadings(history, quota, window, now)),
      quota_(quota),
      window_(window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 6);
    layout->setSpacing(2);
    chart_ = new QuotaPaceChart(this);
    chart_->setObjectName("quotaPaceChart");
    chart_->setAccessibleName(QString::fromStdString(desktop::quotaWindowName(window)) + " use over the window");
    layout->addWidget(chart_);
    pace_ = new PaceLabel(this);
    pace_->setObjectName("quotaPace");
    layout->addWidget(pace_);
    showTime(now);
}

void QuotaForesight::showTime(Date now) {
    auto readings = store::windowReadings(stored_, quota_, window_, now);
    auto projection = store::projectPace(readings, now);
    pace_->showPace(QString::fromStdString(desktop::paceText(projection, now)), projection && projection->runsOutAt);
    // Its mark of now moves as well.
    chart_->setWindow(std::move(readings), window_, projection, now);
}

}  // namespace vigilorb::app
