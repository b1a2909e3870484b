// Which codecs the system player decodes in hardware, read from the GStreamer registry: a video decoder whose class
// says "Hardware" counts for the codecs its sink takes, a software decoder of the same codec does not.
#include "platform/av/SystemPlayer.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>

namespace {

// Decoders that are never instantiated: only their registry entries matter.
GType decoderType(const char* name) {
    const GTypeInfo info = {sizeof(GstElementClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                            sizeof(GstElement),      0,       nullptr, nullptr};
    return g_type_register_static(GST_TYPE_ELEMENT, name, &info, GTypeFlags(0));
}

gboolean registerFakes(GstPlugin* plugin) {
    struct Fake {
        const char* name;
        const char* klass;
        const char* caps;
    } fakes[] = {
        {"testhwh265dec", "Codec/Decoder/Video/Hardware", "video/x-h265"},
        {"testswvp9dec", "Codec/Decoder/Video", "video/x-vp9"},
    };
    for (const Fake& f : fakes) {
        const GType type = decoderType(f.name);
        GstElementClass* klass = GST_ELEMENT_CLASS(g_type_class_ref(type));
        gst_element_class_set_static_metadata(klass, f.name, f.klass, "test decoder", "test");
        gst_element_class_add_pad_template(
            klass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, gst_caps_from_string(f.caps)));
        gst_element_class_add_pad_template(
            klass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, gst_caps_from_string("video/x-raw")));
        if (!gst_element_register(plugin, f.name, GST_RANK_PRIMARY, type)) return FALSE;
    }
    return TRUE;
}

} // namespace

TEST(SystemPlayerHardware, TheRegistryNamesTheCodecsAHardwareDecoderTakes) {
    // A registry of the test's decoders alone: the machine's own plugins stay out of it (and unscanned).
    QTemporaryDir dir;
    setenv("GST_REGISTRY_1_0", dir.filePath("registry.bin").toUtf8().constData(), 1);
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_PLUGIN_PATH_1_0", "", 1);
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
    ASSERT_TRUE(gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "kestreltestdecoders", "test decoders",
                                           registerFakes, "1.0", "LGPL", "kestrel", "kestrel", "https://localhost/"));
    EXPECT_TRUE(platform::SystemPlayer::registryHasHardwareDecoder("hevc"));
    // A software decoder of its own codec, and codecs nothing here decodes in hardware.
    EXPECT_FALSE(platform::SystemPlayer::registryHasHardwareDecoder("vp9"));
    EXPECT_FALSE(platform::SystemPlayer::registryHasHardwareDecoder("av1"));
    // Codecs that are no video codec of the system player's are never asked about.
    EXPECT_FALSE(platform::SystemPlayer::registryHasHardwareDecoder("pcm_s16le"));
    EXPECT_FALSE(platform::SystemPlayer::registryHasHardwareDecoder(nullptr));
}
