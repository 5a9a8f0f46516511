// The skinned base: where a press lands, the window's shape, its size limits, and dragging and
// resizing a frameless window where the platform does not take the drag over.

#include "ui/skin/window_geometry.h"

#include <QScreen>
#include <QtTest>

#include "ui/skin/yui_entity.h"
#include "ui_test_support.h"

using velquist::ui::CYUiEntity;
using velquist::ui::HitCode;

// Registers HitCode as a metatype so the QTest data columns and QFETCH in the hit-test table can
// carry it.
Q_DECLARE_METATYPE(velquist::ui::HitCode)

namespace {

// A bare skinned window for the base's own behaviour.
class Entity : public CYUiEntity {
  public:
    // The resizable mode gets no size here, and the tests pass an empty one; setupSkin is left to
    // size it, and the main-window test expects that size to equal RestoredGeometry of the screen.
    // Other modes are resized before setupSkin runs.
    explicit Entity(Mode mode, QSize size, QWidget* parent = nullptr) : CYUiEntity(parent) {
        if (mode != Mode::Resizable) resize(size);
        setupSkin(mode);
    }
};

}  // namespace

class WindowGeometryTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs once before any test builds a skinned window, so the skin's files are found through the
    // program folder when each window sets itself up.
    void initTestCase() { velquist::ui::SetProgramFolder(QStringLiteral(VELQUIST_PROGRAM_DIR)); }

    // The rows pin the band widths. The left and top edges cover pixels 0 to 3. The right and
    // bottom edges cover 397 to 399 and 297 to 299. The corner squares reach 10 pixels in from
    // each side, and a resizable window's caption runs down to row 65.
    void hitTest_data() {
        QTest::addColumn<QPoint>("point");  // relative to a 400 x 300 window at (100, 50)
        QTest::addColumn<bool>("resizable");
        QTest::addColumn<bool>("child");
        QTest::addColumn<HitCode>("expected");

        // Edges come first, even inside a corner square; 3 pixels in from the left and top,
        // the last 3 pixels before the right and bottom.
        QTest::newRow("left edge") << QPoint(3, 150) << true << false << HitCode::Left;
        // x = 4 is one pixel past the left band, and y = 40 lies within the caption rows, so the
        // press is a caption press rather than client.
        QTest::newRow("just past left edge") << QPoint(4, 40) << true << false << HitCode::Caption;
        // 400 - 3 = 397 is the first right-edge pixel. Pixel 396 at y = 150 is below the caption,
        // so it counts as client.
        QTest::newRow("right edge") << QPoint(397, 150) << true << false << HitCode::Right;
        QTest::newRow("just before right edge")
            << QPoint(396, 150) << true << false << HitCode::Client;
        QTest::newRow("top edge") << QPoint(200, 3) << true << false << HitCode::Top;
        QTest::newRow("bottom edge") << QPoint(200, 297) << true << false << HitCode::Bottom;
        // (0, 0) lies both in the left band and in the top-left corner square. Edges are checked
        // first and Left wins over Top.
        QTest::newRow("outer corner pixel is an edge")
            << QPoint(0, 0) << true << false << HitCode::Left;
        // The corner squares run to 10 pixels from each side: (390, 10) is 10 from the right, and
        // (10, 290) is 10 from the bottom.
        QTest::newRow("top-left corner") << QPoint(10, 10) << true << false << HitCode::TopLeft;
        QTest::newRow("top-right corner") << QPoint(390, 10) << true << false << HitCode::TopRight;
        QTest::newRow("bottom-left corner")
            << QPoint(10, 290) << true << false << HitCode::BottomLeft;
        QTest::newRow("bottom-right corner")
            << QPoint(390, 290) << true << false << HitCode::BottomRight;
        // (11, 11) is one pixel past the corner square but still within the caption rows.
        QTest::newRow("past the corner square")
            << QPoint(11, 11) << true << false << HitCode::Caption;
        // Row 65 is the caption's last row; the next row, 66, is client.
        QTest::newRow("caption bottom line")
            << QPoint(200, 65) << true << false << HitCode::Caption;
        QTest::newRow("below caption") << QPoint(200, 66) << true << false << HitCode::Client;

        // Only the resizable window has edges and corners; the others report nowhere.
        QTest::newRow("dialog edge") << QPoint(2, 30) << false << false << HitCode::Nowhere;
        // (8, 8) would be TopLeft in a resizable window, but here it reports Nowhere.
        QTest::newRow("dialog corner") << QPoint(8, 8) << false << false << HitCode::Nowhere;
        QTest::newRow("dialog caption") << QPoint(200, 30) << false << false << HitCode::Caption;
        QTest::newRow("dialog body") << QPoint(200, 120) << false << false << HitCode::Client;
        // child = true drops the caption: the same (200, 30) that a dialog reports as Caption is
        // client here.
        QTest::newRow("page has no caption") << QPoint(200, 30) << false << true << HitCode::Client;
        // Even a child page keeps its edge band, which reports Nowhere rather than Client.
        QTest::newRow("page edge") << QPoint(200, 1) << false << true << HitCode::Nowhere;
    }

    // Each table point is shifted by the window's top-left, so the hit test gets screen positions.
    // For example, (3, 150) becomes (103, 200).
    void hitTest() {
        QFETCH(QPoint, point);
        QFETCH(bool, resizable);
        QFETCH(bool, child);
        QFETCH(HitCode, expected);
        const QRect window(100, 50, 400, 300);
        QCOMPARE(velquist::ui::SkinHitTest(window, window.topLeft() + point, resizable, child),
                 expected);
    }

    // At each corner, the corner pixel and its first neighbour along both edges are cut away. The
    // second pixel along each edge and the diagonal neighbour stay inside the shape.
    void windowShapeCutsEachCornerAlongAFiveByFiveEllipse() {
        const QSize size(200, 100);
        const QRegion shape = velquist::ui::SkinWindowRegion(size, false);
        for (const QPoint corner : {QPoint(0, 0), QPoint(199, 0), QPoint(0, 99), QPoint(199, 99)}) {
            // dx and dy are +1 at left and top corners and -1 at right and bottom ones, so every
            // probe steps inward. At (199, 99), (198, 99) and (199, 98) are cut, while (197, 99),
            // (198, 98) and (199, 97) remain.
            const int dx = corner.x() == 0 ? 1 : -1;
            const int dy = corner.y() == 0 ? 1 : -1;
            QVERIFY(!shape.contains(corner));
            QVERIFY(!shape.contains(corner + QPoint(dx, 0)));
            QVERIFY(!shape.contains(corner + QPoint(0, dy)));
            QVERIFY(shape.contains(corner + QPoint(2 * dx, 0)));
            QVERIFY(shape.contains(corner + QPoint(dx, dy)));
            QVERIFY(shape.contains(corner + QPoint(0, 2 * dy)));
        }
        // Columns 2 through 197 are whole from top to bottom; only the two outermost columns on
        // each side lose corner pixels.
        QVERIFY(shape.contains(QRect(2, 0, 196, 100)));

        const QRegion maximised = velquist::ui::SkinWindowRegion(size, true);
        // A maximised window gets the full rectangle with no corners cut.
        QCOMPARE(maximised, QRegion(0, 0, 200, 100));
    }

    void restoredGeometry_data() {
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("expected");
        // The restored window is 80 % of the screen, centred: 1920 × 0.8 = 1536 and 1080 × 0.8 =
        // 864, with offsets (1920 - 1536) / 2 = 192 and (1080 - 864) / 2 = 108.
        QTest::newRow("full hd") << QRect(0, 0, 1920, 1080) << QRect(192, 108, 1536, 864);
        // Centring includes the screen's origin: 1600 × 0.8 = 1280, so x = 1920 + (1600 - 1280) /
        // 2 = 2080 and y = (900 - 720) / 2 = 90.
        QTest::newRow("second screen") << QRect(1920, 0, 1600, 900) << QRect(2080, 90, 1280, 720);
        // 80 % would be smaller than the minimum; the window keeps 970 x 500, still centred.
        QTest::newRow("small screen") << QRect(0, 0, 1024, 600) << QRect(27, 50, 970, 500);
    }

    void restoredGeometry() {
        QFETCH(QRect, screen);
        QFETCH(QRect, expected);
        QCOMPARE(velquist::ui::RestoredGeometry(screen), expected);
    }

    void resizeKeepsTheMinimumAndTheOppositeEdges_data() {
        QTest::addColumn<HitCode>("code");
        QTest::addColumn<QPoint>("delta");
        QTest::addColumn<QRect>("expected");
        const QRect start(100, 100, 1000, 600);
        Q_UNUSED(start)
        QTest::newRow("right wider")
            << HitCode::Right << QPoint(50, 9) << QRect(100, 100, 1050, 600);
        // A left-edge drag moves only the left side. With x = 100 + 20 = 120 and width 1000 - 20 =
        // 980, the right side stays at 1100. The row above shows that a Right drag ignores its y
        // of 9.
        QTest::newRow("left narrower")
            << HitCode::Left << QPoint(20, 0) << QRect(120, 100, 980, 600);
        // A 200-pixel pull would leave width 800, below the 970 minimum. Width is held at 970 and
        // the left side is put at 1100 - 970 = 130, keeping the right side fixed.
        QTest::newRow("left stops at minimum")
            << HitCode::Left << QPoint(200, 0) << QRect(130, 100, 970, 600);
        // Height 600 - 500 = 100 is clamped to 500, and the top becomes 700 - 500 = 200 so the
        // bottom stays at 700.
        QTest::newRow("top stops at minimum")
            << HitCode::Top << QPoint(0, 500) << QRect(100, 200, 1000, 500);
        // Both sides shrink to the 970 × 500 minimum while the top-left corner stays put.
        QTest::newRow("bottom-right corner")
            << HitCode::BottomRight << QPoint(-500, -500) << QRect(100, 100, 970, 500);
        QTest::newRow("caption is no resize")
            << HitCode::Caption << QPoint(30, 30) << QRect(100, 100, 1000, 600);
    }

    // The expected rows assume kMinimumMainSize is 970 × 500, the same minimum checked on a live
    // window below.
    void resizeKeepsTheMinimumAndTheOppositeEdges() {
        QFETCH(HitCode, code);
        QFETCH(QPoint, delta);
        QFETCH(QRect, expected);
        QCOMPARE(velquist::ui::ResizedGeometry(QRect(100, 100, 1000, 600), code, delta,
                                               velquist::ui::kMinimumMainSize),
                 expected);
    }

    void mainWindowStartsAtEightyPercentAndRestoresThere() {
        Entity window(CYUiEntity::Mode::Resizable, {});
        const QRect screen = window.screen()->geometry();
        const QRect restored = velquist::ui::RestoredGeometry(screen);
        QCOMPARE(window.size(), restored.size());

        window.showMaximized();
        // Maximising can finish asynchronously, so QTRY polls the event loop until the window
        // reports it.
        QTRY_VERIFY(window.isMaximized());
        // The maximised window has a plain rectangular shape, matching SkinWindowRegion with its
        // maximised flag.
        QCOMPARE(window.windowShape(), QRegion(QRect(QPoint(0, 0), window.size())));
        window.showNormal();
        QTRY_VERIFY(!window.isMaximized());
        // After restoring, the window returns to the 80 % size. The next lines check that it is
        // horizontally centred on the available area and that its corners are cut again.
        QTRY_COMPARE(window.size(), restored.size());
        const QRect available = window.screen()->availableGeometry();
        QCOMPARE(window.geometry().center().x(), available.center().x());
        QVERIFY(!window.windowShape().contains(QPoint(0, 0)));
    }

    void mainWindowCannotBeMadeSmallerThanTheMinimum() {
        Entity window(CYUiEntity::Mode::Resizable, {});
        window.show();
        // QWidget::resize clamps to the minimum size, so asking for 300 × 200 leaves the window at
        // its minimum.
        window.resize(300, 200);
        QCOMPARE(window.size(), QSize(970, 500));
        QCOMPARE(window.minimumSize(), QSize(970, 500));
    }

    void captionDragMovesTheWindowAndEdgesResizeIt() {
        Entity window(CYUiEntity::Mode::Resizable, {});
        window.show();
        window.setGeometry(50, 40, 1000, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // (300, 30) is in the caption. The move to (340, 55) is a delta of (40, 25), so the window
        // goes from (50, 40) to (90, 65). The move is sent straight to the widget with the left
        // button held, so the skin's own drag code handles it.
        QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(300, 30));
        QMouseEvent move(QEvent::MouseMove, QPointF(340, 55), window.mapToGlobal(QPointF(340, 55)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(&window, &move);
        QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(340, 55));
        QCOMPARE(window.geometry(), QRect(90, 65, 1000, 600));

        // x = 998 lies in the right band, 997 to 999 of a 1000-wide window. Pulling it 400 left
        // would leave width 600, so the minimum holds the width at 970.
        const QPoint edge(998, 300);
        QTest::mousePress(&window, Qt::LeftButton, {}, edge);
        QMouseEvent drag(QEvent::MouseMove, QPointF(edge) - QPointF(400, 0),
                         window.mapToGlobal(QPointF(edge) - QPointF(400, 0)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(&window, &drag);
        QTest::mouseRelease(&window, Qt::LeftButton, {}, edge);
        QCOMPARE(window.geometry(), QRect(90, 65, 970, 600));
    }

    void maximisedWindowIgnoresCaptionAndEdgePresses() {
        Entity window(CYUiEntity::Mode::Resizable, {});
        window.showMaximized();
        QTRY_VERIFY(window.isMaximized());
        const QRect before = window.geometry();
        // While maximised, a caption press followed by a drag leaves the geometry exactly as it
        // was.
        QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(300, 30));
        QMouseEvent move(QEvent::MouseMove, QPointF(360, 90), window.mapToGlobal(QPointF(360, 90)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(&window, &move);
        QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(360, 90));
        QCOMPARE(window.geometry(), before);
    }

    void dialogMovesByItsCaptionButHasNoEdges() {
        Entity dialog(CYUiEntity::Mode::Dialog, QSize(400, 200));
        dialog.show();
        dialog.move(200, 150);
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));

        // (398, 100) would be on the right edge of a resizable window. The dialog has no edges,
        // and y = 100 is below its caption, so pulling it outward changes nothing.
        QTest::mousePress(&dialog, Qt::LeftButton, {}, QPoint(398, 100));
        QMouseEvent pull(QEvent::MouseMove, QPointF(500, 100),
                         dialog.mapToGlobal(QPointF(500, 100)), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(&dialog, &pull);
        QTest::mouseRelease(&dialog, Qt::LeftButton, {}, QPoint(500, 100));
        QCOMPARE(dialog.geometry(), QRect(200, 150, 400, 200));

        // A caption press at (200, 20) dragged to (230, 30) moves the dialog by (30, 10), from
        // (200, 150) to (230, 160), keeping its size.
        QTest::mousePress(&dialog, Qt::LeftButton, {}, QPoint(200, 20));
        QMouseEvent move(QEvent::MouseMove, QPointF(230, 30), dialog.mapToGlobal(QPointF(230, 30)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(&dialog, &move);
        QTest::mouseRelease(&dialog, Qt::LeftButton, {}, QPoint(230, 30));
        QCOMPARE(dialog.geometry(), QRect(230, 160, 400, 200));
    }

    void modesPaintTheirColours() {
        QWidget host;
        host.resize(300, 200);
        // The child page needs a host parent. Both widgets are grabbed without being shown; the
        // page paints white at its left column and in its body, while the dialog uses different
        // colours for its border column and its body.
        Entity page(CYUiEntity::Mode::Child, QSize(200, 120), &host);
        Entity dialog(CYUiEntity::Mode::Dialog, QSize(200, 120));
        const QImage pageImage = page.grab().toImage();
        const QImage dialogImage = dialog.grab().toImage();
        QCOMPARE(pageImage.pixelColor(0, 60), QColor(Qt::white));
        QCOMPARE(pageImage.pixelColor(100, 100), QColor(Qt::white));
        QCOMPARE(dialogImage.pixelColor(0, 60), QColor(79, 84, 135));
        QCOMPARE(dialogImage.pixelColor(100, 100), QColor(240, 245, 249));
        // The caption bar of an ordinary dialog comes from the skin.
        QVERIFY(dialogImage.pixelColor(100, 10) != QColor(240, 245, 249));
    }
};

// QTEST_MAIN supplies main() and runs each private slot. The moc include is needed because the
// Q_OBJECT test class is declared in this source file.
QTEST_MAIN(WindowGeometryTest)
#include "window_geometry_test.moc"
