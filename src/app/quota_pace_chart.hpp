#pragma once
#include <QWidget>

#include <optional>
#include <vector>

#include "model/records.hpp"
#include "store/pace_projection.hpp"
#include "store/quota_history.hpp"

class QLabel;

namespace vigilorb::app {

// A small chart of one quota window: its use over the window's span (from its start to its
// reset) as the readings recorded it, a mark at now, and the projection drawn ahead of now —
// to 100 % where the pace runs out before the reset, else to the reset. Without a known span it
// shows the readings it has up to now.
class QuotaPaceChart : public QWidget {
    Q_OBJECT

public:
    explicit QuotaPaceChart(QWidget* parent = nullptr);

    void setWindow(std::vector<store::QuotaSample> readings, const QuotaWindow& window,
                   std::optional<store::PaceProjection> projection, Date now);

    QSize sizeHint() const override { return {320, 64}; }
    QSize minimumSizeHint() const override { return {160, 48}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<store::QuotaSample> readings_;
    QuotaWindow window_;
    std::optional<store::PaceProjection> projection_;
    Date now_;
};

class PaceLabel;

// The chart and, under it, the pace as a line of text ("At this pace: …"), for one window of
// `quota`, from `history` (may be null) and the snapshot's own reading.
class QuotaForesight : public QWidget {
    Q_OBJECT

public:
    QuotaForesight(const store::QuotaHistory* history, const AccountQuotaSnapshot& quota, const QuotaWindow& window,
                   Date now, QWidget* parent);

    // The projection again for a later now, from the readings taken at construction: the pace
    // slows while no reading comes, and ends with the window's reset time. The history is not
    // read again; it gains readings only with a newer snapshot reading, which makes a new
    // foresight. The text changes only when what it says does.
    void showTime(Date now);

private:
    std::vector<store::QuotaSample> stored_;
    AccountQuotaSnapshot quota_;
    QuotaWindow window_;
    QuotaPaceChart* chart_ = nullptr;
    PaceLabel* pace_ = nullptr;
};

}  // namespace vigilorb::app
