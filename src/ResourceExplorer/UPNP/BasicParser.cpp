/*
 * Walks an XML document token by token and runs the callbacks whose registered path fits the
 * currently open elements. A start tag pushes its name before the lookup and an end tag looks up
 * before it pops, so start, text and end of one element resolve to the same asset. Callbacks run
 * inside the parse call and read the stack and attributes from the parser itself, so assets must
 * be registered beforehand. Nothing is rolled back: a document that fails halfway returns -1 after
 * its earlier callbacks have already stored their values.
 */
#include "ResourceExplorer/UPNP/BasicParser.h"

#include "ResourceExplorer/UPNP/HttpClient.h"
#include "ResourceExplorer/UPNP/UPnPLog.h"

#include <QXmlStreamReader>

namespace upnp {

BasicParser::BasicParser(bool namespaceSupport) : mSupportNamespaces(namespaceSupport) {}
BasicParser::~BasicParser() = default;

// Assets are tried in the order they were added, so an exact path must come before a wildcard that
// also covers it. Either callback may be null.
int BasicParser::addAsset(std::vector<std::string> path, BasicParserAsset::Callback function,
                          BasicParserAsset::Callback stringValueFunction) {
    auto asset = std::make_unique<BasicParserAsset>();
    asset->path = std::move(path);
    asset->function = std::move(function);
    asset->stringValueFunction = std::move(stringValueFunction);
    mAssets.push_back(std::move(asset));
    return 0;
}

void BasicParser::clearAllAssets() {
    mAssets.clear();
}

// The first asset that fits wins, not the closest one. A leading * stands for one or more outer
// elements: {*, device, UDN} fits root/device/UDN and root/device/deviceList/device/UDN, but not
// device/UDN alone. A trailing * stands for exactly one element, since the sizes must be equal.
BasicParserAsset* BasicParser::getAssetForElementStack(const std::vector<std::string>& stack) {
    for (auto& a : mAssets) {
        const auto& p = a->path;
        if (p == stack) return a.get();
        if (!p.empty() && p.front() == "*" && stack.size() >= p.size()) {
            size_t n = p.size() - 1;
            if (std::equal(p.begin() + 1, p.end(), stack.end() - n)) return a.get();
        }
        if (p.size() >= 2 && p.back() == "*" && stack.size() == p.size() &&
            std::equal(p.begin(), p.end() - 1, stack.begin()))
            return a.get();
    }
    return nullptr;
}

namespace {
std::string localName(QStringView qualified, bool stripPrefix) {
    if (stripPrefix) {
        auto colon = qualified.indexOf(u':');
        if (colon >= 0) qualified = qualified.mid(colon + 1);
    }
    return qualified.toString().toStdString();
}
} // namespace

int BasicParser::parseFromData(const std::string& data) {
    mElementStack.clear();
    mAbort = false;
    if (data.empty()) return -1;
    if (data.size() > kMaxDocumentBytes) {
        log("Parser Error %i, Description: %s, Line: %i, Column: %i", -1, "document larger than the limit", 0, 0);
        return -1;
    }
    // The reader works on the caller's bytes without a copy, so data must stay unchanged until the
    // parse returns, callbacks included.
    QXmlStreamReader reader(QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size())));
    // With Qt's namespace processing off, an undeclared prefix is no error, and qualifiedName
    // keeps the prefix for localName to strip or leave.
    reader.setNamespaceProcessing(false);
    const char* refusal = nullptr;
    while (!reader.atEnd() && !mAbort) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            refusal = "document type declarations are not accepted";
            break;
        case QXmlStreamReader::EntityReference:
            refusal = "entity references are not accepted";
            break;
        case QXmlStreamReader::StartElement: {
            // Checked before the push: 256 open elements are accepted, the 257th is refused.
            if (static_cast<int>(mElementStack.size()) >= kMaxDepth) {
                refusal = "elements nested too deeply";
                break;
            }
            mElementStack.push_back(localName(reader.qualifiedName(), mSupportNamespaces));
            BasicParserAsset* asset = getAssetForElementStack(mElementStack);
            if (!asset) break;
            mAttributes.clear();
            for (const auto& attr : reader.attributes())
                mAttributes[attr.qualifiedName().toString().toStdString()] = attr.value().toString().toStdString();
            // Repeated elements share one asset, so the text of an earlier sibling must go before
            // this one collects its own.
            if (asset->stringValueFunction) asset->stringCache.clear();
            if (asset->function) asset->function("ElementStart");
            break;
        }
        case QXmlStreamReader::Characters: {
            BasicParserAsset* asset = getAssetForElementStack(mElementStack);
            // Text is kept only where a setter will take it, so nothing grows without bound.
            if (asset && asset->stringValueFunction) asset->stringCache += reader.text().toString().toStdString();
            break;
        }
        case QXmlStreamReader::EndElement: {
            std::string name = localName(reader.qualifiedName(), mSupportNamespaces);
            // The ending element is still on top of the stack here. The setter runs before
            // "ElementStop", so a stop callback can already use the text; neither may clear the
            // assets, as this one is still in use.
            BasicParserAsset* asset = getAssetForElementStack(mElementStack);
            if (asset) {
                mCurrentElementName = name;
                if (asset->stringValueFunction) {
                    std::string text = asset->stringCache;
                    asset->stringValueFunction(text);
                }
                if (asset->function) asset->function("ElementStop");
            }
            if (!mElementStack.empty() && mElementStack.back() == name) {
                mElementStack.pop_back();
            } else {
                log("XML wrong formatted (!)");
                mAbort = true;
            }
            break;
        }
        default:
            break;
        }
        // The breaks above leave only the switch; this one ends the loop.
        if (refusal) break;
    }
    if (refusal) {
        log("Parser Error %i, Description: %s, Line: %i, Column: %i", -1, refusal,
            static_cast<int>(reader.lineNumber()), static_cast<int>(reader.columnNumber()));
        return -1;
    }
    if (mAbort) return -1;
    // A syntax error makes atEnd() true and so ends the loop quietly; it is told apart from a
    // complete document only here.
    if (reader.hasError()) {
        log("Parser Error %i, Description: %s, Line: %i, Column: %i", static_cast<int>(reader.error()),
            reader.errorString().toUtf8().constData(), static_cast<int>(reader.lineNumber()),
            static_cast<int>(reader.columnNumber()));
        return -1;
    }
    return 0;
}

int BasicParser::parseFromURL(const std::string& url) {
    HttpResponse r = httpGet(url, kMaxDescriptionBytes);
    if (r.status != 200) {
        if (r.status == 0)
            log("Cannot fetch %s: %s", url.c_str(), r.error.c_str());
        else
            log("Cannot fetch %s: HTTP status %ld", url.c_str(), r.status);
        return -1;
    }
    return parseFromData(r.body);
}

} // namespace upnp
