#pragma once
// Event-driven XML reading for every document of the control point. A reader registers assets (an element path,
// maybe with a wildcard, and the callbacks to run when the open elements match it); the parser walks the document,
// keeps the stack of open elements, collects each matched element's text and hands it to the asset's text setter.
// Documents come from the network: a DTD is refused outright (so no entity can expand or load anything), documents
// are capped in size and depth.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace upnp {

using StringMap = std::map<std::string, std::string>;

struct BasicParserAsset {
    using Callback = std::function<void(const std::string&)>;
    std::vector<std::string> path;
    Callback function;            // element callback: "ElementStart" / "ElementStop"
    Callback stringValueFunction; // text setter: the element's collected text at its end
    std::string stringCache;
};

class BasicParser {
public:
    static constexpr size_t kMaxDocumentBytes = 32u << 20;
    static constexpr int kMaxDepth = 256;

    explicit BasicParser(bool namespaceSupport = false);
    virtual ~BasicParser();
    BasicParser(const BasicParser&) = delete;
    BasicParser& operator=(const BasicParser&) = delete;

    int addAsset(std::vector<std::string> path, BasicParserAsset::Callback function,
                 BasicParserAsset::Callback stringValueFunction);
    void clearAllAssets();
    BasicParserAsset* getAssetForElementStack(const std::vector<std::string>& stack);
    // 0 on success, -1 on failure (malformed, refused, aborted, too large).
    int parseFromData(const std::string& data);
    int parseFromURL(const std::string& url);

    // The attributes of the most recent matched start element; valid until the next one.
    const StringMap& elementAttributeDict() const { return mAttributes; }
    // The name of the most recent matched end element.
    const std::string& currentElementName() const { return mCurrentElementName; }
    const std::vector<std::string>& elementStack() const { return mElementStack; }
    // Ends the parse in progress with -1; callable from a callback.
    void abortParse() { mAbort = true; }

private:
    std::vector<std::string> mElementStack;
    std::vector<std::unique_ptr<BasicParserAsset>> mAssets;
    bool mSupportNamespaces;
    bool mAbort = false;
    StringMap mAttributes;
    std::string mCurrentElementName;
};

} // namespace upnp
