// Paints every skin image of the desktop window. Run at build time:
//   velquist-skin-generator OUTPUT_FOLDER
// writes OUTPUT_FOLDER/skin/*.png and OUTPUT_FOLDER/360_skin/*.bmp. Change a colour here and
// rebuild to change the look; nothing else holds the art.
//   velquist-skin-generator --icons OUTPUT_FOLDER ICON_NAME
// writes the program's menu icon into OUTPUT_FOLDER/hicolor (the desktop icon theme layout).

#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// The palette: a calm blue-grey header and caption bar, white pages, one blue for actions.
const QColor kHeaderTop(0xE3, 0xEA, 0xF1);
// The header gradient runs from kHeaderTop down to this colour; kHeaderLine is the 1 px rule
// beneath it.
const QColor kHeaderBottom(0xB9, 0xC8, 0xD6);
const QColor kHeaderLine(0x9F, 0xB1, 0xC3);
const QColor kNavTop(0x55, 0x70, 0x8A);
const QColor kNavBottom(0x43, 0x5B, 0x73);
const QColor kInk(0x2C, 0x3E, 0x50);
const QColor kInkSoft(0x4A, 0x60, 0x76);
const QColor kAccent(0x3E, 0x6A, 0x8E);
const QColor kAction(0x3F, 0x78, 0xA8);
const QColor kActionHover(0x52, 0x8B, 0xBB);
const QColor kActionPressed(0x30, 0x62, 0x8C);
const QColor kDisabled(0xB4, 0xBE, 0xC8);
const QColor kGo(0x2E, 0x8B, 0x6A);
const QColor kStop(0xC2, 0x55, 0x3F);
// The colour of the corner image's border pixels.
const QColor kBorder(79, 84, 135);
const QColor kStatusTop(0xE9, 0xEE, 0xF3);
const QColor kStatusBottom(0xD6, 0xDF, 0xE8);
const QColor kTransparentKey(255, 0, 0);  // the bitmaps' transparent colour

// Folder that Save writes under; main sets it to OUTPUT_FOLDER and WriteIcons to its hicolor
// subfolder, so it must be set before any painting function runs.
QString g_root;
// Count of files that could not be written; painting goes on after a failure, and the exit status
// is 1 whenever this is non-zero.
int g_failures = 0;

// Sizes are in pixels, not points, so text keeps the same size in the images whatever the screen;
// the families are tried in order, the first ones carrying CJK glyphs for the Chinese labels.
QFont Font(int pixels, bool bold = false) {
    QFont font;
    font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Droid Sans Fallback"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

// Premultiplied ARGB, transparent unless a fill is given, so anything left unpainted is
// see-through in a PNG.
QImage Canvas(int width, int height, const QColor& fill = Qt::transparent) {
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(fill);
    return image;
}

// relativePath is joined to g_root and its folders must already exist. A .bmp target is first
// converted to 24-bit RGB, which drops alpha, so bitmaps rely on kTransparentKey for transparency.
// A failed write is reported and counted, not fatal.
void Save(const QImage& image, const QString& relativePath) {
    const QString path = g_root + "/" + relativePath;
    const bool bitmap = relativePath.endsWith(QLatin1String(".bmp"));
    const QImage out = bitmap ? image.convertToFormat(QImage::Format_RGB888) : image;
    if (!out.save(path)) {
        std::fprintf(stderr, "skin generator: cannot write %s\n", qPrintable(path));
        ++g_failures;
    }
}

// A strip of `frames` equal frames, each painted by `paint(painter, frameRect, frameIndex)`.
QImage Strip(int frameWidth, int height, int frames,
             const std::function<void(QPainter&, const QRectF&, int)>& paint) {
    // Frame i starts at x = i * frameWidth; three 92 px frames make a 276 px wide image.
    QImage image = Canvas(frameWidth * frames, height);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    for (int i = 0; i < frames; ++i) {
        // save and restore around each frame keep one frame's pen, brush, font and clip from
        // leaking into the next.
        painter.save();
        paint(painter, QRectF(i * frameWidth, 0, frameWidth, height), i);
        painter.restore();
    }
    return image;
}

// The gradient runs from rect's top edge to its bottom edge in painter coordinates, so it spans
// exactly rect.
void VerticalGradient(QPainter& painter, const QRectF& rect, const QColor& top,
                      const QColor& bottom) {
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    painter.fillRect(rect, gradient);
}

// A transparent edge means no outline at all rather than an invisible 1 px pen.
void RoundedFill(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill,
                 const QColor& edge = Qt::transparent) {
    painter.setPen(edge == Qt::transparent ? QPen(Qt::NoPen) : QPen(edge, 1));
    painter.setBrush(fill);
    painter.drawRoundedRect(rect, radius, radius);
}

// The program's mark: a rounded square holding a magnifier over three rising bars. Its shapes
// are measured in twentieths of the square, so the painted images and the scalable icon share
// one drawing.
namespace mark {
constexpr qreal kCornerRadius = 0.22;  // of the square's width
constexpr qreal kFloor = 15.5;         // where the bars stand
constexpr qreal kBarWidth = 2.4;
struct Bar {
    qreal left;
    qreal height;
};
// Left edges and heights in twentieths; every bar is kBarWidth wide and stands on kFloor, so the
// tallest, of height 10, runs from 5.5 down to 15.5.
constexpr Bar kBars[] = {{4, 4}, {7.6, 7}, {11.2, 10}};
constexpr qreal kStroke = 1.6;
// The lens centre and radius; the handle runs from the lens's lower right outward.
constexpr qreal kLensX = 13.2, kLensY = 6.2, kLensRadius = 3.2;
constexpr qreal kHandleX1 = 15.6, kHandleY1 = 8.6, kHandleX2 = 17.6, kHandleY2 = 10.6;
}  // namespace mark

// Scales the twentieths to box: u is a twentieth of box's width, e.g. a 20 px box gives u = 1 and
// a 60 px box u = 3. Only the width sets the scale, so a non-square box gets shapes sized by its
// width. Bars are filled white; lens and handle are white round-capped strokes.
void Mark(QPainter& painter, const QRectF& box, const QColor& base) {
    RoundedFill(painter, box, box.width() * mark::kCornerRadius, base);
    const qreal u = box.width() / 20.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // Bars are measured up from the floor line, so each top is floor minus its height.
    const qreal floor = box.top() + mark::kFloor * u;
    for (const mark::Bar& bar : mark::kBars)
        painter.drawRect(QRectF(box.left() + bar.left * u, floor - bar.height * u,
                                mark::kBarWidth * u, bar.height * u));
    painter.setPen(QPen(Qt::white, mark::kStroke * u, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(box.left() + mark::kLensX * u, box.top() + mark::kLensY * u),
                        mark::kLensRadius * u, mark::kLensRadius * u);
    painter.drawLine(QPointF(box.left() + mark::kHandleX1 * u, box.top() + mark::kHandleY1 * u),
                     QPointF(box.left() + mark::kHandleX2 * u, box.top() + mark::kHandleY2 * u));
}

// --- the main window -------------------------------------------------------------------------

void TopBackground() {
    // An 8 px wide tile, 94 rows of gradient over a 1 px line, for repeating across the header.
    QImage image = Canvas(8, 95);
    QPainter painter(&image);
    VerticalGradient(painter, QRectF(0, 0, 8, 94), kHeaderTop, kHeaderBottom);
    painter.fillRect(QRectF(0, 94, 8, 1), kHeaderLine);
    painter.end();
    Save(image, "skin/_top_bg.png");
}

void TopLogo() {
    // Mark fills the whole 20 px image, so the logo has no margin.
    QImage image = Canvas(20, 20);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    Mark(painter, QRectF(0, 0, 20, 20), kAccent);
    painter.end();
    Save(image, "skin/_top_bg_logo.png");
}

void AppIcon() {
    // The mark is inset 2 px on each side; IconBox(64) gives the same box, so the 64 px theme icon
    // matches this one.
    QImage image = Canvas(64, 64);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    Mark(painter, QRectF(2, 2, 60, 60), kAccent);
    painter.end();
    Save(image, "skin/app_icon.png");
}

void BigLogo() {
    // Three 150 x 44 frames: frame 0 bare, frames 1 and 2 with a rounded white backing of rising
    // opacity behind the mark and the two text lines.
    Save(Strip(150, 44, 3,
               [](QPainter& p, const QRectF& r, int state) {
                   if (state == 1)
                       RoundedFill(p, r.adjusted(1, 1, -1, -1), 6, QColor(255, 255, 255, 90));
                   if (state == 2)
                       RoundedFill(p, r.adjusted(1, 1, -1, -1), 6, QColor(255, 255, 255, 150));
                   Mark(p, QRectF(r.left() + 6, r.top() + 6, 32, 32), kAccent);
                   p.setPen(kInk);
                   p.setFont(Font(18, true));
                   p.drawText(QRectF(r.left() + 46, r.top() + 3, 100, 22),
                              Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Zanquil"));
                   p.setPen(kInkSoft);
                   p.setFont(Font(12));
                   p.drawText(QRectF(r.left() + 47, r.top() + 24, 100, 16),
                              Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("关键词排名查询"));
               }),
         "skin/_top_big_logo.png");
}

// A 300 x 60 banner: a left-to-right gradient in a rounded frame, a faint circle over the top
// right, then a bold title and a smaller line in white.
void Banner(const QString& file, const QColor& from, const QColor& to, const QString& title,
            const QString& line) {
    QImage image = Canvas(300, 60);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient gradient(0, 0, 300, 0);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    // The half-pixel offset with a 299 x 59 size keeps the rounded shape inside the 300 x 60
    // image.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 299, 59), 8, 8);
    painter.setBrush(QColor(255, 255, 255, 40));
    // Centred at (262, 12) with radius 46 the circle runs past the top and right edges; the image
    // bounds cut it off.
    painter.drawEllipse(QPointF(262, 12), 46, 46);
    painter.setPen(Qt::white);
    painter.setFont(Font(17, true));
    painter.drawText(QRectF(18, 8, 270, 24), Qt::AlignLeft | Qt::AlignVCenter, title);
    painter.setPen(QColor(255, 255, 255, 225));
    painter.setFont(Font(12));
    painter.drawText(QRectF(18, 33, 270, 18), Qt::AlignLeft | Qt::AlignVCenter, line);
    painter.end();
    Save(image, "skin/" + file);
}

void Banners() {
    // Each call writes one banner with its own gradient colours, title and line.
    Banner("guanggao_baidu.png", QColor(0x3C, 0x6E, 0x91), QColor(0x5A, 0x8F, 0xAE),
           QStringLiteral("关键词排名 一查便知"), QStringLiteral("自然排名、推广排名，同一处查看"));
    Banner("guanggao_360.png", QColor(0x2F, 0x7D, 0x6D), QColor(0x4F, 0x9E, 0x86),
           QStringLiteral("360 搜索排名实时查询"),
           QStringLiteral("多个推广网址同时查询，结果逐行呈现"));
    Banner("guanggao_sogou.png", QColor(0x55, 0x5F, 0x8C), QColor(0x76, 0x80, 0xA8),
           QStringLiteral("导出报表 轻松汇报"), QStringLiteral("查询结果一键导出为 Excel 报表"));
}

// Tab icons, drawn in a 24 x 24 box.
void IconRanking(QPainter& p, const QRectF& box, const QColor& ink) {
    // Three filled bars of rising height, all standing on y = 22 of the 24 px box.
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRect(QRectF(box.left() + 3, box.top() + 14, 4, 8));
    p.drawRect(QRectF(box.left() + 10, box.top() + 9, 4, 13));
    p.drawRect(QRectF(box.left() + 17, box.top() + 4, 4, 18));
}

// A lens ring centred at (10, 10) with a handle towards the lower right.
void IconSearch(QPainter& p, const QRectF& box, const QColor& ink) {
    p.setPen(QPen(ink, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(box.left() + 10, box.top() + 10), 6.5, 6.5);
    p.drawLine(QPointF(box.left() + 15, box.top() + 15), QPointF(box.left() + 21, box.top() + 21));
}

// Two crossing lines over a base line: rivals' visibility over time.
void IconCompare(QPainter& p, const QRectF& box, const QColor& ink) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(box.left() + 2, box.top() + 22), QPointF(box.left() + 22, box.top() + 22));
    p.setPen(QPen(ink, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF{
        QPointF(box.left() + 3, box.top() + 17), QPointF(box.left() + 10, box.top() + 9),
        QPointF(box.left() + 15, box.top() + 13), QPointF(box.left() + 21, box.top() + 4)});
    p.setPen(QPen(ink, 1.6, Qt::DashLine, Qt::RoundCap));
    p.drawPolyline(QPolygonF{QPointF(box.left() + 3, box.top() + 8),
                             QPointF(box.left() + 11, box.top() + 15),
                             QPointF(box.left() + 21, box.top() + 16)});
}

// Eight teeth at 45 degree steps, each drawn upright and rotated about the centre, then a ring and
// a filled hub.
void IconGear(QPainter& p, const QRectF& box, const QColor& ink) {
    const QPointF c(box.left() + 12, box.top() + 12);
    p.setPen(QPen(ink, 3.2, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 8; ++i) {
        p.save();
        p.translate(c);
        p.rotate(i * 45);
        // Before rotation each tooth runs straight up from radius 7.5 to 10.
        p.drawLine(QPointF(0, -7.5), QPointF(0, -10));
        p.restore();
    }
    p.setPen(QPen(ink, 2.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, 6, 6);
    p.setBrush(ink);
    p.drawEllipse(c, 1.6, 1.6);
}

using IconPainter = void (*)(QPainter&, const QRectF&, const QColor&);

// Writes a strip of three 92 x 66 frames: frame 0 plain, frame 1 a translucent white tile, frame 2
// an opaque white tile with icon and label in the action blue. The 24 px icon box is centred
// across the frame, (92 - 24) / 2 = 34, and the bold label is centred below it.
void Tab(const QString& file, const QString& label, IconPainter icon) {
    Save(Strip(92, 66, 3,
               [&](QPainter& p, const QRectF& r, int state) {
                   const QRectF tile = r.adjusted(2, 6, -2, 0);
                   if (state == 1) {
                       QPainterPath path;
                       // The tile is extended 8 px below the frame so its lower rounded corners
                       // fall outside the image and only the top corners show.
                       path.addRoundedRect(tile.adjusted(0, 0, 0, 8), 6, 6);
                       p.fillPath(path, QColor(255, 255, 255, 95));
                   } else if (state == 2) {
                       QPainterPath path;
                       path.addRoundedRect(tile.adjusted(0, 0, 0, 8), 6, 6);
                       // The clip lasts for this frame only, as Strip restores the painter after
                       // each frame.
                       p.setClipRect(r);
                       p.fillPath(path, Qt::white);
                   }
                   const QColor ink = state == 2 ? kAction : kInk;
                   icon(p, QRectF(r.left() + 34, r.top() + 13, 24, 24), ink);
                   p.setPen(ink);
                   p.setFont(Font(14, true));
                   p.drawText(QRectF(r.left(), r.top() + 40, r.width(), 20), Qt::AlignCenter,
                              label);
               }),
         "skin/" + file);
}

void Tabs() {
    // Each tab pairs a file, a label and one of the icon painters above.
    Tab("tab_sem.png", QStringLiteral("推广排名"), IconRanking);
    Tab("tab_seo.png", QStringLiteral("自然排名"), IconSearch);
    Tab("tab_setting.png", QStringLiteral("软件配置"), IconGear);
    Tab("tab_analysis.png", QStringLiteral("竞争分析"), IconCompare);
}

// A 28 x 22 window button; `glyph` draws the symbol centred at (14, 11).
void TitleButton(const QString& file, bool danger,
                 const std::function<void(QPainter&, const QPointF&)>& glyph) {
    // Frame 1 gets a light backing, or red with white ink for the danger button; frame 2 a darker
    // backing with white ink. The pen is set here before glyph runs, so the glyphs only draw lines
    // and outlines with it.
    Save(Strip(28, 22, 3,
               [&](QPainter& p, const QRectF& r, int state) {
                   QColor ink = kInk;
                   if (state == 1) {
                       RoundedFill(p, r.adjusted(1, 1, -1, -1), 3,
                                   danger ? QColor(0xD9, 0x5C, 0x4F) : QColor(255, 255, 255, 140));
                       if (danger) ink = Qt::white;
                   } else if (state == 2) {
                       RoundedFill(p, r.adjusted(1, 1, -1, -1), 3,
                                   danger ? QColor(0xB0, 0x45, 0x3A) : QColor(0x93, 0xA7, 0xBB));
                       ink = Qt::white;
                   }
                   p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
                   p.setBrush(Qt::NoBrush);
                   glyph(p, r.center());
               }),
         "skin/" + file);
}

void TitleButtons() {
    // The close button is the only danger button; its cross reaches 4.5 px from the centre each
    // way.
    TitleButton("title_close.png", true, [](QPainter& p, const QPointF& c) {
        p.drawLine(c + QPointF(-4.5, -4.5), c + QPointF(4.5, 4.5));
        p.drawLine(c + QPointF(-4.5, 4.5), c + QPointF(4.5, -4.5));
    });
    TitleButton("title_min.png", false, [](QPainter& p, const QPointF& c) {
        p.drawLine(c + QPointF(-5, 3.5), c + QPointF(5, 3.5));
    });
    TitleButton("title_max.png", false, [](QPainter& p, const QPointF& c) {
        p.drawRect(QRectF(c + QPointF(-5, -4.5), QSizeF(10, 9)));
    });
    // The restore glyph: a front box and the visible edges of a box behind it, drawn as a
    // polyline.
    TitleButton("title_return.png", false, [](QPainter& p, const QPointF& c) {
        p.drawRect(QRectF(c + QPointF(-5.5, -2), QSizeF(8, 7)));
        p.drawPolyline(QPolygonF({c + QPointF(-2.5, -2), c + QPointF(-2.5, -5),
                                  c + QPointF(5.5, -5), c + QPointF(5.5, 2), c + QPointF(2.5, 2)}));
    });
    TitleButton("title_menu.png", false, [](QPainter& p, const QPointF& c) {
        for (qreal dy : {-4.0, 0.0, 4.0}) p.drawLine(c + QPointF(-5, dy), c + QPointF(5, dy));
    });
}

void Corner() {
    // Each 5 x 5 quarter draws the border along the cut corner of the window's shape.
    QImage image = Canvas(10, 10);
    // The border as an opaque pixel value for setPixel; no painter is used here, so the pixels are
    // exact with no antialiasing.
    const QRgb border = kBorder.rgba();
    const auto mark = [&](int x, int y) { image.setPixel(x, y, border); };
    // Three diagonal pixels per quarter; 9 - x and 9 - y mirror them, e.g. (2, 0) also sets (7,
    // 0), (2, 9) and (7, 9).
    for (const auto& [x, y] : {std::pair{2, 0}, std::pair{1, 1}, std::pair{0, 2}}) {
        mark(x, y);          // top left
        mark(9 - x, y);      // top right
        mark(x, 9 - y);      // bottom left
        mark(9 - x, 9 - y);  // bottom right
    }
    Save(image, "skin/corner.png");
}

// Two status bar pieces, both 23 px high with a 1 px line over the gradient: an 8 px tile and a 16
// px right end holding a grip.
void StatusBar() {
    QImage bottom = Canvas(8, 23);
    QPainter painter(&bottom);
    VerticalGradient(painter, QRectF(0, 1, 8, 22), kStatusTop, kStatusBottom);
    painter.fillRect(QRectF(0, 0, 8, 1), QColor(0xC4, 0xD0, 0xDC));
    painter.end();
    Save(bottom, "skin/status_bottom.png");

    QImage right = Canvas(16, 23);
    painter.begin(&right);
    VerticalGradient(painter, QRectF(0, 1, 16, 22), kStatusTop, kStatusBottom);
    painter.fillRect(QRectF(0, 0, 16, 1), QColor(0xC4, 0xD0, 0xDC));
    const QColor dot(0x8A, 0x9C, 0xAE);
    // Row r holds r + 1 two-pixel dots stepping left by 4 px, giving 1, 2 and 3 dots: a triangle
    // with its right edge at x = 12 and its bottom row at y = 18.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column <= row; ++column)
            painter.fillRect(QRectF(12 - 4 * column, 10 + 4 * row, 2, 2), dot);
    painter.end();
    Save(right, "skin/status_right.png");
}

// --- dialogs and pages -----------------------------------------------------------------------

void NavBar() {
    // The nav background tile, then a 49 px logo piece painted with the same gradient so it
    // matches the tile, with a faint white mark on it.
    QImage background = Canvas(8, 30);
    QPainter painter(&background);
    VerticalGradient(painter, QRectF(0, 0, 8, 30), kNavTop, kNavBottom);
    painter.end();
    Save(background, "skin/_nav_bg.png");

    QImage logo = Canvas(49, 30);
    painter.begin(&logo);
    painter.setRenderHint(QPainter::Antialiasing);
    VerticalGradient(painter, QRectF(0, 0, 49, 30), kNavTop, kNavBottom);
    Mark(painter, QRectF(9, 6, 18, 18), QColor(255, 255, 255, 60));
    painter.end();
    Save(logo, "skin/_nav_logo.png");
}

void DialogClose() {
    // Three 26 x 22 frames: plain, red and darker red, with the white cross on all three.
    Save(Strip(26, 22, 3,
               [](QPainter& p, const QRectF& r, int state) {
                   if (state == 1)
                       RoundedFill(p, r.adjusted(1, 1, -1, -1), 3, QColor(0xD9, 0x5C, 0x4F));
                   if (state == 2)
                       RoundedFill(p, r.adjusted(1, 1, -1, -1), 3, QColor(0xB0, 0x45, 0x3A));
                   p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
                   const QPointF c = r.center();
                   p.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
                   p.drawLine(c + QPointF(-4, 4), c + QPointF(4, -4));
               }),
         "skin/_but_close.png");
}

// A 4-frame plain action button without text (the button draws its own).
QImage ActionStrip(int width, int height) {
    // Frames take their fills from kAction, kActionHover, kActionPressed and kDisabled in that
    // order; each is a gradient lighter at the top with a slightly darker 1 px edge.
    return Strip(width, height, 4, [](QPainter& p, const QRectF& r, int state) {
        const QColor fills[] = {kAction, kActionHover, kActionPressed, kDisabled};
        // The half-pixel inset puts the 1 px pen on pixel centres, so the edge stays sharp and
        // inside the frame.
        const QRectF body = r.adjusted(0.5, 0.5, -0.5, -0.5);
        QLinearGradient gradient(body.topLeft(), body.bottomLeft());
        gradient.setColorAt(0, fills[state].lighter(108));
        gradient.setColorAt(1, fills[state]);
        p.setPen(QPen(fills[state].darker(115), 1));
        p.setBrush(gradient);
        p.drawRoundedRect(body, 4, 4);
    });
}

void ActionButtons() {
    // Three sizes of one plain button art, each written to its own file.
    Save(ActionStrip(80, 28), "skin/button.png");
    Save(ActionStrip(60, 26), "skin/_botton_lan_60.png");
    Save(ActionStrip(250, 36), "skin/zql_login_button.png");
}

// A 4-frame toolbar button of a page with its icon and label in the art.
void ToolButton(const QString& file, const QString& label, const QColor& base, bool filled,
                const std::function<void(QPainter&, const QPointF&, const QColor&)>& icon) {
    // Four 104 x 30 frames: normal, lighter, darker and disabled. Disabled always uses greys; a
    // filled button uses base in all other frames with white bold text; an outlined one is white
    // with pale blue lighter and darker frames and dark ink. The icon sits 15 px in from the
    // body's left edge and the label is centred in the rest.
    Save(Strip(104, 30, 4,
               [&](QPainter& p, const QRectF& r, int state) {
                   const QRectF body = r.adjusted(1.5, 1.5, -1.5, -1.5);
                   QColor fill;
                   QColor edge;
                   QColor ink;
                   if (state == 3) {
                       fill = QColor(0xEE, 0xF1, 0xF4);
                       edge = kDisabled;
                       ink = QColor(0x9A, 0xA6, 0xB2);
                   } else if (filled) {
                       // Frame 1 lightens base by 12 percent, frame 2 darkens it by 15 percent,
                       // frame 0 uses it as is.
                       fill = state == 1 ? base.lighter(112) : state == 2 ? base.darker(115) : base;
                       edge = base.darker(120);
                       ink = Qt::white;
                   } else {
                       fill = state == 1   ? QColor(0xEE, 0xF4, 0xFA)
                              : state == 2 ? QColor(0xDC, 0xE7, 0xF1)
                                           : Qt::white;
                       edge = QColor(0xA9, 0xB9, 0xC9);
                       ink = kInk;
                   }
                   RoundedFill(p, body, 4, fill, edge);
                   icon(p, QPointF(body.left() + 15, body.center().y()), ink);
                   p.setPen(ink);
                   p.setFont(Font(13, filled));
                   p.drawText(
                       QRectF(body.left() + 26, body.top(), body.width() - 30, body.height()),
                       Qt::AlignCenter, label);
               }),
         "skin/" + file);
}

void ToolButtons() {
    // Icon painters for ToolButton; each draws around centre c in the ink it is given.
    const auto play = [](QPainter& p, const QPointF& c, const QColor& ink) {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({c + QPointF(-4, -5.5), c + QPointF(6, 0), c + QPointF(-4, 5.5)}));
    };
    const auto stop = [](QPainter& p, const QPointF& c, const QColor& ink) {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawRoundedRect(QRectF(c + QPointF(-5, -5), QSizeF(10, 10)), 1.5, 1.5);
    };
    const auto plus = [](QPainter& p, const QPointF& c, const QColor& ink) {
        p.setPen(QPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(c + QPointF(-5, 0), c + QPointF(5, 0));
        p.drawLine(c + QPointF(0, -5), c + QPointF(0, 5));
    };
    // Not a minus sign: a bin outline with a lid line and a short handle above it.
    const auto minus = [](QPainter& p, const QPointF& c, const QColor& ink) {
        p.setPen(QPen(ink, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRectF(c + QPointF(-4, -3), QSizeF(8, 9)));
        p.drawLine(c + QPointF(-6, -4.5), c + QPointF(6, -4.5));
        p.drawLine(c + QPointF(-1.5, -6.5), c + QPointF(1.5, -6.5));
    };
    // An arrow pointing down into a tray; outOf below is the same tray with the arrow pointing up.
    const auto into = [](QPainter& p, const QPointF& c, const QColor& ink) {
        p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawLine(c + QPointF(0, -6), c + QPointF(0, 2));
        p.drawPolyline(
            QPolygonF({c + QPointF(-3.5, -1.5), c + QPointF(0, 2), c + QPointF(3.5, -1.5)}));
        p.drawPolyline(QPolygonF(
            {c + QPointF(-6, 2), c + QPointF(-6, 6), c + QPointF(6, 6), c + QPointF(6, 2)}));
    };
    const auto outOf = [](QPainter& p, const QPointF& c, const QColor& ink) {
        p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawLine(c + QPointF(0, 2), c + QPointF(0, -6));
        p.drawPolyline(
            QPolygonF({c + QPointF(-3.5, -2.5), c + QPointF(0, -6), c + QPointF(3.5, -2.5)}));
        p.drawPolyline(QPolygonF(
            {c + QPointF(-6, 2), c + QPointF(-6, 6), c + QPointF(6, 6), c + QPointF(6, 2)}));
    };
    // A circled question mark, the only icon drawn as text.
    const auto help = [](QPainter& p, const QPointF& c, const QColor& ink) {
        p.setPen(QPen(ink, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, 6.5, 6.5);
        p.setFont(Font(10, true));
        p.drawText(QRectF(c.x() - 6, c.y() - 7, 12, 14), Qt::AlignCenter, QStringLiteral("?"));
    };
    // The first two buttons are filled in their own green and red; the rest are outlined, so their
    // kAction base is not used for fills.
    ToolButton("_btn_chaxunpaiming.png", QStringLiteral("查询排名"), kGo, true, play);
    ToolButton("_btn_tingzhichaxun.png", QStringLiteral("停止查询"), kStop, true, stop);
    ToolButton("_but_tianjia.png", QStringLiteral("添加关键词"), kAction, false, plus);
    ToolButton("_but_shanchu.png", QStringLiteral("删除"), kAction, false, minus);
    ToolButton("_but_daoru.png", QStringLiteral("导入关键词"), kAction, false, into);
    ToolButton("_but_daorushuoming.png", QStringLiteral("导入帮助"), kAction, false, help);
    ToolButton("_btn_daochubaobiao.png", QStringLiteral("导出报表"), kAction, false, outOf);
}

void CheckBoxes() {
    // Writes the unticked and ticked 13 x 13 boxes in one loop; only fill, edge and the tick
    // differ.
    for (bool ticked : {false, true}) {
        QImage image = Canvas(13, 13);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        RoundedFill(painter, QRectF(0.5, 0.5, 12, 12), 2, ticked ? kAction : Qt::white,
                    ticked ? kActionPressed : QColor(0x8F, 0xA1, 0xB3));
        if (ticked) {
            painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPolyline(QPolygonF({QPointF(3, 6.5), QPointF(5.5, 9), QPointF(10, 3.8)}));
        }
        painter.end();
        Save(image, ticked ? "skin/checked.png" : "skin/unchecked.png");
    }
}

void SettingsBackground() {
    // 600 x 80, fading from a pale blue-grey to white with a 1 px line along the bottom.
    QImage image = Canvas(600, 80);
    QPainter painter(&image);
    VerticalGradient(painter, QRectF(0, 0, 600, 80), QColor(0xF3, 0xF6, 0xF9), Qt::white);
    painter.fillRect(QRectF(0, 79, 600, 1), QColor(0xE1, 0xE7, 0xED));
    painter.end();
    Save(image, "skin/peizhi_bg.png");
}

void ProgressBar() {
    // A single 400 x 14 bar, lighter at the top, with 4 px rounded corners.
    QImage image = Canvas(400, 14);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, 14);
    gradient.setColorAt(0, kGo.lighter(125));
    gradient.setColorAt(1, kGo);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(0, 0, 400, 14), 4, 4);
    painter.end();
    Save(image, "skin/liuc_bar.png");
}

// A small worksheet: column letters, row numbers, the heading row and a few data rows.
void SheetSample(QPainter& p, const QRectF& box, const QString& title, const QStringList& headings,
                 const QList<QStringList>& rows, const QList<int>& widths) {
    // A white rounded frame with a 24 px title band across the top.
    RoundedFill(p, box, 6, Qt::white, QColor(0xC9, 0xD4, 0xDF));
    p.fillRect(QRectF(box.left() + 1, box.top() + 1, box.width() - 2, 24),
               QColor(0xE3, 0xEA, 0xF1));
    p.setPen(kInk);
    p.setFont(Font(12, true));
    p.drawText(QRectF(box.left() + 10, box.top() + 1, box.width() - 20, 24),
               Qt::AlignLeft | Qt::AlignVCenter, title);

    constexpr qreal kRow = 26;
    constexpr qreal kNumbers = 26;
    const qreal top = box.top() + 32;
    const qreal left = box.left() + 8;
    // xs holds the column edges: a 26 px row-number column, then one edge per width. With widths
    // {110} xs has three edges and the sheet two columns.
    QList<qreal> xs{left, left + kNumbers};
    for (int w : widths) xs.append(xs.back() + w);
    const int lines = 2 + static_cast<int>(rows.size());  // letters, headings, data
    p.setFont(Font(12));
    for (int line = 0; line < lines; ++line) {
        const qreal y = top + line * kRow;
        if (line == 0)
            p.fillRect(QRectF(xs.front(), y, xs.back() - xs.front(), kRow),
                       QColor(0xF2, 0xF4, 0xF7));
        if (line == 1)
            p.fillRect(QRectF(xs[1], y, xs.back() - xs[1], kRow), QColor(0xE8, 0xF3, 0xEC));
        for (int column = 0; column + 1 < xs.size(); ++column) {
            const QRectF cell(xs[column], y, xs[column + 1] - xs[column], kRow);
            QString text;
            QColor ink = kInk;
            if (column == 0) {
                // The number column shows the line index, so the heading line is row 1 and data
                // starts at row 2, as the rules text says.
                text = line == 0 ? QString() : QString::number(line);
                ink = kInkSoft;
            } else if (line == 0) {
                text = QString(QChar('A' + column - 1));
                ink = kInkSoft;
            } else if (line == 1) {
                // value() gives an empty string past the end, so short heading lists and short
                // rows leave cells blank.
                text = headings.value(column - 1);
                ink = kGo;
            } else {
                text = rows[line - 2].value(column - 1);
            }
            p.setPen(QColor(0xDD, 0xE3, 0xE9));
            p.drawRect(cell);
            p.setPen(ink);
            // Heading cells are bold; letters, numbers and data are regular.
            p.setFont(Font(12, line == 1 && column > 0));
            p.drawText(
                cell.adjusted(6, 0, -4, 0),
                (column == 0 || line == 0 ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter),
                text);
        }
    }
}

// The import help: which files the import takes and how a workbook must be laid out.
void ImportHelp() {
    // 660 x 420 on white: a title, a line on supported files, three sample panels (a text file,
    // the natural-ranking workbook and the paid-ranking workbook) and three rule lines under them.
    QImage image = Canvas(660, 420, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(kInk);
    p.setFont(Font(16, true));
    p.drawText(QRectF(20, 12, 620, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("导入关键词的文件格式"));
    p.setFont(Font(13));
    p.setPen(kInkSoft);
    p.drawText(QRectF(20, 40, 620, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral(
                   "支持 .txt、.csv、.xls、.xlsx 文件（扩展名小写），每个关键词最多 63 个字。"));

    // A text file: one keyword a line.
    const QRectF text(20, 72, 172, 236);
    RoundedFill(p, text, 6, QColor(0xF7, 0xF9, 0xFB), QColor(0xC9, 0xD4, 0xDF));
    p.fillRect(QRectF(21, 73, 170, 24), QColor(0xE3, 0xEA, 0xF1));
    p.setPen(kInk);
    p.setFont(Font(12, true));
    p.drawText(QRectF(30, 73, 156, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("关键词.txt / .csv"));
    p.setFont(Font(13));
    // The same five sample keywords fill the text panel and the first workbook.
    const QStringList words = {QStringLiteral("网站建设"), QStringLiteral("网站建设公司"),
                               QStringLiteral("企业网站制作"), QStringLiteral("网页设计报价"),
                               QStringLiteral("外贸网站建设")};
    for (int i = 0; i < words.size(); ++i)
        p.drawText(QRectF(32, 106 + 28 * i, 150, 24), Qt::AlignLeft | Qt::AlignVCenter, words[i]);
    p.setPen(kInkSoft);
    p.setFont(Font(12));
    // Word wrap in a 52 px high box lets the encoding note run to two lines.
    p.drawText(QRectF(30, 250, 156, 52), Qt::AlignLeft | Qt::TextWordWrap,
               QStringLiteral("一行一个关键词；编码为 UTF-8、UTF-16 或 GB18030"));

    // The natural-ranking workbook: a 关键词 heading in row 1.
    SheetSample(p, QRectF(206, 72, 152, 236), QStringLiteral("自然排名 .xlsx / .xls"),
                {QStringLiteral("关键词")},
                {{words[0]}, {words[1]}, {words[2]}, {words[3]}, {words[4]}}, {110});

    // The paid-ranking workbook: keyword, plan and unit headings in any columns of row 1.
    SheetSample(p, QRectF(372, 72, 268, 236), QStringLiteral("推广排名 .xlsx / .xls"),
                {QStringLiteral("关键词"), QStringLiteral("推广计划"), QStringLiteral("推广单元")},
                {{QStringLiteral("鲜花速递"), QStringLiteral("春季推广"), QStringLiteral("鲜花")},
                 {QStringLiteral("玫瑰花"), QStringLiteral("春季推广"), QStringLiteral("鲜花")},
                 {QStringLiteral("办公家具"), QStringLiteral("春季推广"), QStringLiteral("家具")},
                 {QStringLiteral("实木书桌"), QString(), QString()},
                 {QStringLiteral("会议桌"), QString(), QString()}},
                {76, 76, 76});

    // The rules under the pictures.
    p.setFont(Font(13));
    // One rule per line at 28 px steps from y = 324; the first is drawn in the darker ink.
    const QStringList rules = {
        QStringLiteral("• Excel 只读第一个工作表；第 1 行（A1 至 Z1）为标题行，须有“关键词”。"),
        QStringLiteral("• 关键词从第 2 行开始，遇到空白的关键词单元格即结束。"),
        QStringLiteral("• 推广排名另读“推广计划”“推广单元”两列，留空的归入“默认”。"),
    };
    for (int i = 0; i < rules.size(); ++i) {
        p.setPen(i == 0 ? kInk : kInkSoft);
        p.drawText(QRectF(20, 324 + 28 * i, 620, 24), Qt::AlignLeft | Qt::AlignVCenter, rules[i]);
    }
    p.end();
    Save(image, "skin/daorushuoming.png");
}

// The list's run-state icons; pure red is the transparent colour of these bitmaps.
void RowIcons() {
    // Filled with the key colour so every unpainted pixel becomes transparent once the bitmap is
    // shown.
    QImage running = Canvas(16, 16, kTransparentKey);
    QPainter p(&running);
    // Antialiasing is off so every pixel is either the key or an art colour; blended edges would
    // leave reddish pixels that do not match the key.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2E, 0x7D, 0xB8));
    p.drawEllipse(QRect(1, 1, 14, 14));
    p.setBrush(Qt::white);
    // A white play triangle inside the blue disc.
    p.drawPolygon(QPolygon({QPoint(6, 4), QPoint(12, 8), QPoint(6, 12)}));
    p.end();
    Save(running, "360_skin/running.bmp");

    QImage ban = Canvas(16, 16, kTransparentKey);
    p.begin(&ban);
    p.setRenderHint(QPainter::Antialiasing, false);
    // A grey ring with a diagonal bar, over a white fill.
    p.setPen(QPen(QColor(0x6B, 0x77, 0x83), 2));
    p.setBrush(Qt::white);
    p.drawEllipse(QRect(2, 2, 12, 12));
    p.drawLine(QPoint(4, 12), QPoint(12, 4));
    p.end();
    Save(ban, "360_skin/ban.bmp");
}

// The account tree's item icons, 16 x 16 each side by side: the account, a plan, a unit. Pure
// red is transparent, as in the row icons.
void TreeIcons() {
    // Three 16 px cells at x = 0, 16 and 32; each shape must stay inside its own cell.
    QImage strip = Canvas(48, 16, kTransparentKey);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing, false);
    // The account: a head and shoulders.
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRect(5, 1, 6, 6));
    p.drawRoundedRect(QRect(2, 8, 12, 7), 3, 3);
    // A plan: a folder.
    p.setBrush(QColor(0xE0, 0xA8, 0x3C));
    p.drawRect(QRect(17, 3, 6, 3));
    p.drawRect(QRect(17, 5, 14, 9));
    p.setBrush(QColor(0xF2, 0xC6, 0x5E));
    p.drawRect(QRect(17, 7, 14, 7));
    // A unit: a sheet with lines.
    p.setBrush(Qt::white);
    p.setPen(kInkSoft);
    p.drawRect(QRect(35, 1, 10, 13));
    p.drawLine(QPoint(37, 5), QPoint(43, 5));
    p.drawLine(QPoint(37, 8), QPoint(43, 8));
    p.drawLine(QPoint(37, 11), QPoint(41, 11));
    p.end();
    Save(strip, "360_skin/tree.bmp");
}

// --- the desktop icon ------------------------------------------------------------------------

// The menus' icon: the mark in the icon theme layout of the desktop, as a PNG per size and a
// scalable SVG.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Sizes of 32 and up get a margin of size / 32, e.g. 1 px at 32, 2 px at 64 and 8 px at 256; 16
// and 24 get none.
QRectF IconBox(int size) {
    // The 64 px size matches the window's own icon (a 2 px margin); the small sizes fill the
    // square, as the 20 px logo does, so their edges stay sharp.
    const qreal margin = size >= 32 ? size / 32.0 : 0;
    return QRectF(margin, margin, size - 2 * margin, size - 2 * margin);
}

// Six significant digits in 'g' form, so whole numbers print without a decimal point and tiny
// floating-point error is rounded away, e.g. 2.4 * 3 prints as 7.2.
QString SvgNumber(qreal value) { return QString::number(value, 'g', 6); }

// The same shapes as Mark(), in a 64 x 64 view box.
QString MarkSvg(const QColor& base) {
    // Here box is (2, 2, 60, 60) and u = 3: the first bar sits at x = 2 + 4 * 3 = 14, y = 2 +
    // (15.5 - 4) * 3 = 36.5, and the corner radius is 60 * 0.22 = 13.2.
    const QRectF box = IconBox(64);
    const qreal u = box.width() / 20.0;
    const auto x = [&](qreal units) { return SvgNumber(box.left() + units * u); };
    const auto y = [&](qreal units) { return SvgNumber(box.top() + units * u); };
    const auto length = [&](qreal units) { return SvgNumber(units * u); };
    QString svg = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" "
        "viewBox=\"0 0 64 64\">\n");
    const QString radius = SvgNumber(box.width() * mark::kCornerRadius);
    // %5 appears twice and the multi-argument arg fills both with radius; base.name() gives the
    // colour as #rrggbb.
    svg += QStringLiteral("  <rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" rx=\"%5\" "
                          "ry=\"%5\" fill=\"%6\"/>\n")
               .arg(SvgNumber(box.left()), SvgNumber(box.top()), SvgNumber(box.width()),
                    SvgNumber(box.height()), radius, base.name());
    svg += QStringLiteral("  <g fill=\"#ffffff\">\n");
    for (const mark::Bar& bar : mark::kBars)
        svg += QStringLiteral("    <rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\"/>\n")
                   .arg(x(bar.left), y(mark::kFloor - bar.height), length(mark::kBarWidth),
                        length(bar.height));
    svg += QStringLiteral("  </g>\n");
    svg += QStringLiteral(
               "  <g fill=\"none\" stroke=\"#ffffff\" stroke-width=\"%1\" "
               "stroke-linecap=\"round\">\n")
               .arg(length(mark::kStroke));
    svg += QStringLiteral("    <circle cx=\"%1\" cy=\"%2\" r=\"%3\"/>\n")
               .arg(x(mark::kLensX), y(mark::kLensY), length(mark::kLensRadius));
    svg += QStringLiteral("    <line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\"/>\n")
               .arg(x(mark::kHandleX1), y(mark::kHandleY1), x(mark::kHandleX2),
                    y(mark::kHandleY2));
    svg += QStringLiteral("  </g>\n</svg>\n");
    return svg;
}

// Writes ROOT/hicolor/NxN/apps/NAME.png for every size and ROOT/hicolor/scalable/apps/NAME.svg.
int WriteIcons(const QString& root, const QString& name) {
    // An empty name or one with a slash would leave no file name or reach outside the apps
    // folders, so it is refused with status 2, the same status main gives bad usage.
    if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
        std::fprintf(stderr, "skin generator: '%s' is not an icon name\n", qPrintable(name));
        return 2;
    }
    // Save joins paths to g_root, so pointing it at hicolor makes the size folder and name paths
    // below land in the theme layout.
    g_root = root + "/hicolor";
    for (int size : kIconSizes) {
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        // A size folder that cannot be made ends the run at once with status 1; a failed PNG or
        // SVG write is only counted in g_failures.
        if (!QDir().mkpath(g_root + "/" + folder)) {
            std::fprintf(stderr, "skin generator: cannot make %s\n",
                         qPrintable(g_root + "/" + folder));
            return 1;
        }
        QImage image = Canvas(size, size);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        Mark(painter, IconBox(size), kAccent);
        painter.end();
        Save(image, folder + "/" + name + ".png");
    }
    const QString scalable = g_root + "/scalable/apps";
    QFile svg(scalable + "/" + name + ".svg");
    const QByteArray text = MarkSvg(kAccent).toUtf8();
    // The SVG is text, not an image, so it is written with QFile rather than Save; a short write
    // or failed flush counts as a failure too.
    if (!QDir().mkpath(scalable) || !svg.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        svg.write(text) != text.size() || !svg.flush()) {
        std::fprintf(stderr, "skin generator: cannot write %s\n", qPrintable(svg.fileName()));
        ++g_failures;
    }
    // g_failures also holds the PNG writes that Save could not make.
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Fonts and text drawing need a QGuiApplication, so it is made before either command runs.
    QGuiApplication app(argc, argv);
    // The icon command is recognised only as exactly three arguments after the program name with
    // --icons first; anything else falls through to the usage check.
    if (argc == 4 && std::strcmp(argv[1], "--icons") == 0)
        return WriteIcons(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: velquist-skin-generator OUTPUT_FOLDER\n"
                     "       velquist-skin-generator --icons OUTPUT_FOLDER ICON_NAME\n");
        return 2;
    }
    g_root = QString::fromLocal8Bit(argv[1]);
    // Both output folders are made first, since Save does not create folders.
    if (!QDir().mkpath(g_root + "/skin") || !QDir().mkpath(g_root + "/360_skin")) {
        std::fprintf(stderr, "skin generator: cannot make the folders under %s\n", argv[1]);
        return 1;
    }
    // Each painter builds its own images and shares only g_root and g_failures, so the order does
    // not matter and a failed save does not stop the rest.
    TopBackground();
    TopLogo();
    AppIcon();
    BigLogo();
    Banners();
    Tabs();
    TitleButtons();
    Corner();
    StatusBar();
    NavBar();
    DialogClose();
    ActionButtons();
    ToolButtons();
    CheckBoxes();
    SettingsBackground();
    ProgressBar();
    ImportHelp();
    RowIcons();
    TreeIcons();
    return g_failures == 0 ? 0 : 1;
}
