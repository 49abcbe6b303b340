#include "GroupFrameStyle.h"

#include <QApplication>
#include <QGroupBox>
#include <QImageReader>
#include <QLibraryInfo>
#include <QStyleOption>
#include <QVersionNumber>
#include <algorithm>
#include <qdrawutil.h>

namespace {

const QString FramePicture =
    QStringLiteral(":/qt-project.org/styles/commonstyle/images/fusion_groupbox.png");

} // namespace

GroupFrameStyle* GroupFrameStyle::forApplicationStyle() {
    // Where the frame goes is Fusion's own business and moved in later Qt
    // versions; this copies the one it was checked against, pixel for pixel.
    const QVersionNumber qt = QLibraryInfo::version();
    const QStyle* style = QApplication::style();
    if (qt.majorVersion() != 6 || qt.minorVersion() != 4 || !style ||
        style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        return nullptr;
    return new GroupFrameStyle;
}

void GroupFrameStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                    QPainter* painter, const QWidget* widget) const {
    if (element == PE_FrameGroupBox) {
        if (m_frame.isNull()) {
            QImageReader reader(FramePicture, "png");
            reader.setAutoDetectImageFormat(false);
            m_frame = QPixmap::fromImage(reader.read());
        }
        if (!m_frame.isNull()) {
            // Fusion's frame starts 3 px down, below the title line unless the
            // box has neither a title nor a check box. Its metric is asked
            // without the option, as Fusion does.
            const auto* box = qobject_cast<const QGroupBox*>(widget);
            const bool titleLine = !box || box->isCheckable() || !box->title().isEmpty();
            const int titleHeight = titleLine ? std::max(pixelMetric(PM_ExclusiveIndicatorHeight),
                                                         option->fontMetrics.height())
                                              : 0;
            qDrawBorderPixmap(painter, option->rect.adjusted(0, titleHeight + 3, 0, 0),
                              QMargins(6, 6, 6, 6), m_frame);
            return;
        }
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}
