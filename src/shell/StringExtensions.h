#pragma once
// Text helpers of the UPnP code: XML escaping and hours:minutes:seconds texts.
#include <QString>
#include <cstdint>

// Escapes a text for an XML element or attribute: & < > " ' CR and LF. Nothing else is touched, so
// XMLUnEscape(XMLEscape(s)) == s for every text.
QString XMLEscape(const QString& text);
// Decodes the references &amp; &lt; &gt; &quot; &apos; and numeric ones (&#10;, &#x27;) in one pass, so
// "&amp;lt;" becomes "&lt;". The C1 codes &#x92; and &#x96;, which some servers send for typographic quotes and
// dashes, read as an apostrophe. Anything that is not a reference is left as it is.
QString XMLUnEscape(const QString& text);
// "h:m:s" to seconds; each part reads the integer at its start ("03.500" reads 3). Not three parts: 0.
int32_t HMS2Seconds(const QString& text);
// "00:00:00" for 0 or less, else "%.2d:%.2d:%.2d" with hours not wrapped.
QString Seconds2HMS(int seconds);
