#pragma once

#include <QPixmap>
#include <QWidget>

// One of the stacked state pictures. Its visible setting only decides whether
// it is drawn: the widget itself stays mapped. Showing a real child widget
// under the mouse pointer makes Qt ask the X server where the pointer is, a
// round trip that would hold up the alarm (and its beep) by up to a millisecond.
class StateImage final : public QWidget {
    Q_OBJECT
public:
    StateImage(const QPixmap& picture, const QString& accessibleName, QWidget* parent);

    // The visible setting; the pictures' settings are the display state.
    bool isShown() const { return m_shown; }
    void setShown(bool shown);

signals:
    void shownChanged(bool shown);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_picture;
    QString m_name;
    bool m_shown = false;
};
