// The input stream over a network-layer file (a Documents file read through the layer) and the pie progress view.
#include "netfile/ksn.h"
#include "shell/CircleProgress.h"
#include "shell/NSFileInputStream.h"
#include "support/TestSupport.h"

#include <QPainter>
#include <fstream>
#include <gtest/gtest.h>

TEST(NSFileInputStream, ReadsCountsAndEndsOverANetworkFile) {
    testsupport::TempDocuments docs;
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(docs.path() + "/clip.bin", std::ios::binary) << bytes;
    networkFileCalls() = {ksn_fsize, ksn_fread};

    ksn_file* file = ksn_fopen_("file:///clip.bin", KSN_READ, nullptr);
    ASSERT_NE(file, nullptr);
    {
        NSFileInputStream stream(file);
        EXPECT_TRUE(stream.isOpenCompleted());
        EXPECT_EQ(stream.length(), 70000);
        EXPECT_TRUE(stream.hasBytesAvailable());
        EXPECT_FALSE(stream.isAtEnd());
        uint8_t* direct = reinterpret_cast<uint8_t*>(1);
        uint64_t directLength = 5;
        EXPECT_FALSE(stream.getBuffer(&direct, &directLength));
        EXPECT_EQ(directLength, 0u);

        // Read through the stream interface of the platform: the bytes of the file, in order, to the end.
        const QByteArray all = stream.readAll();
        EXPECT_EQ(all.toStdString(), bytes);
        EXPECT_EQ(stream.readOffset(), 70000u);
        EXPECT_FALSE(stream.hasBytesAvailable());
        EXPECT_TRUE(stream.isAtEnd());
        EXPECT_EQ(stream.propertyForKey(NSFileInputStream::kFileCurrentOffsetKey).toULongLong(), 70000u);
        EXPECT_FALSE(stream.propertyForKey("other").isValid());

        // The offset property moves the count only: reading goes on where the file is.
        EXPECT_TRUE(stream.setProperty(QVariant(100), NSFileInputStream::kFileCurrentOffsetKey));
        EXPECT_EQ(stream.readOffset(), 100u);
        EXPECT_TRUE(stream.hasBytesAvailable());
        uint8_t buf[16];
        EXPECT_EQ(stream.read(buf, sizeof buf), 0); // the file is at its end
        EXPECT_EQ(stream.readOffset(), 100u);
        EXPECT_FALSE(stream.setProperty(QVariant(QStringLiteral("5")), NSFileInputStream::kFileCurrentOffsetKey));
        EXPECT_FALSE(stream.setProperty(QVariant(-1), NSFileInputStream::kFileCurrentOffsetKey));
        EXPECT_FALSE(stream.setProperty(QVariant(5), "other"));
        EXPECT_EQ(stream.readOffset(), 100u);
    }
    ksn_fclose(file);

    // A file that cannot be read: a failed read moves nothing.
    ksn_file* missing = ksn_fopen_("file:///missing.bin", KSN_READ, nullptr);
    {
        NSFileInputStream stream(missing);
        uint8_t buf[16];
        EXPECT_EQ(stream.read(buf, sizeof buf), -1);
        EXPECT_EQ(stream.readOffset(), 0u);
        EXPECT_TRUE(stream.isAtEnd());
    }
    ksn_fclose(missing);
    EXPECT_EQ(0, ksn_wait_sessions_freed(5000));
}

namespace {

// The view drawn over transparency: which quarters of it show the image.
std::vector<bool> shownQuarters(CircleProgress& view) {
    QImage out(view.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    view.render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
    const int w = view.width(), h = view.height();
    // Upper right, lower right, lower left, upper left: the clockwise order from the top.
    const QPoint probes[] = {{w * 3 / 4, h / 4}, {w * 3 / 4, h * 3 / 4}, {w / 4, h * 3 / 4}, {w / 4, h / 4}};
    std::vector<bool> shown;
    for (QPoint p : probes)
        shown.push_back(qAlpha(out.pixel(p)) > 200);
    return shown;
}

} // namespace

TEST(CircleProgress, RevealsASectorFromTheTopClockwise) {
    CircleProgress view(QRect(0, 0, 100, 100));
    QImage red(100, 100, QImage::Format_ARGB32);
    red.fill(Qt::red);
    view.setImage(red);
    struct Case {
        float value;
        std::vector<bool> quarters;
    } cases[] = {
        {0.0f, {false, false, false, false}},
        {0.25f, {true, false, false, false}},
        {0.5f, {true, true, false, false}},
        {0.75f, {true, true, true, false}},
        {1.0f, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        view.setValue(c.value);
        EXPECT_EQ(view.value(), c.value);
        EXPECT_EQ(shownQuarters(view), c.quarters);
    }
    // The image is centred at its own size: a small image leaves the corners of the circle empty.
    QImage small(20, 20, QImage::Format_ARGB32);
    small.fill(Qt::red);
    view.setImage(small);
    EXPECT_EQ(shownQuarters(view), (std::vector<bool>{false, false, false, false}));
}
