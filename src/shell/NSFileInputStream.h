#pragma once
// An input stream over a file opened by the network-file layer: reads go to the file in order, the stream counts
// what it has read, and its "current offset" property reads and sets that count (without moving the file).
#include <QIODevice>
#include <QVariant>
#include <cstdint>

struct ksn_file;

// The network-file layer's calls the stream uses; start-up installs them (the layer builds on this one).
struct NetworkFileCalls {
    int64_t (*fsize)(ksn_file* file) = nullptr;
    int64_t (*fread)(ksn_file* file, void* dst, int64_t count) = nullptr;
};
NetworkFileCalls& networkFileCalls();

class NSFileInputStream : public QIODevice {
    Q_OBJECT
public:
    // The property key of the read count.
    static constexpr const char* kFileCurrentOffsetKey = "FileCurrentOffset";

    // initWithFile: — keeps the open file (not owned), takes its size and is open from the start.
    explicit NSFileInputStream(ksn_file* file, QObject* parent = nullptr);

    using QIODevice::open;
    void open();
    using QIODevice::read;
    // Up to maxLength bytes from the file; the count read (added to readOffset), or -1 on a read error.
    int64_t read(uint8_t* buffer, int64_t maxLength);
    bool hasBytesAvailable() const { return m_readOffset != static_cast<uint64_t>(m_length); }
    bool isAtEnd() const { return m_length < 0 || m_readOffset >= static_cast<uint64_t>(m_length); }
    // There is no direct access to a buffer: false, with a length of 0.
    bool getBuffer(uint8_t** buffer, uint64_t* length) const;
    // The read count for kFileCurrentOffsetKey; invalid for any other key.
    QVariant propertyForKey(const QString& key) const;
    // Sets the read count for kFileCurrentOffsetKey and a number; the file is not repositioned.
    using QObject::setProperty;
    bool setProperty(const QVariant& property, const QString& key);

    ksn_file* file() const { return m_file; }
    int64_t length() const { return m_length; }
    bool isOpenCompleted() const { return m_openCompleted; }
    void setOpenCompleted(bool completed) { m_openCompleted = completed; }
    uint64_t readOffset() const { return m_readOffset; }
    void setReadOffset(uint64_t offset) { m_readOffset = offset; }

    bool isSequential() const override { return true; }
    bool atEnd() const override { return isAtEnd(); }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    ksn_file* m_file = nullptr;
    int64_t m_length = 0;
    bool m_openCompleted = false;
    uint64_t m_readOffset = 0;
};
