#pragma once

#include <QColor>
#include <QWidget>

// A round LED: a filled circle with a thin dark outline.
class LedShape final : public QWidget {
    Q_OBJECT
public:
    explicit LedShape(QWidget* parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    // Lit in any colour; white and the face's light grey are dark.
    bool isLit() const { return m_color.hsvSaturation() > 0; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};
