/*
 * Serves a file of the network layer as a sequential, unbuffered QIODevice. Reads through the
 * QIODevice interface end in readData, which shares the raw read with direct callers, so both
 * advance one read count. That count and the size taken at construction decide the end of the
 * stream and the bytes left.
 */
#include "shell/NSFileInputStream.h"

NetworkFileCalls& networkFileCalls() {
    static NetworkFileCalls calls;
    return calls;
}

NSFileInputStream::NSFileInputStream(ksn_file* file, QObject* parent) : QIODevice(parent), m_file(file) {
    const NetworkFileCalls& calls = networkFileCalls();
    // Without a size call the length is -1, which isAtEnd treats as the end from the start.
    m_length = calls.fsize ? calls.fsize(file) : -1;
    open();
}

void NSFileInputStream::open() {
    m_openCompleted = true;
    // QIODevice complains when opened twice, so a repeated call only sets the flag. Unbuffered
    // stops Qt from reading ahead, which would push the count past what the reader has received.
    if (!isOpen()) QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

int64_t NSFileInputStream::read(uint8_t* buffer, int64_t maxLength) {
    const NetworkFileCalls& calls = networkFileCalls();
    if (!calls.fread || !buffer || maxLength < 0) return -1;
    const int64_t n = calls.fread(m_file, buffer, maxLength);
    // A failed read moves nothing.
    if (n < 0) return -1;
    m_readOffset += static_cast<uint64_t>(n);
    return n;
}

bool NSFileInputStream::getBuffer(uint8_t** buffer, uint64_t* length) const {
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    return false;
}

QVariant NSFileInputStream::propertyForKey(const QString& key) const {
    if (key != QLatin1String(kFileCurrentOffsetKey)) return QVariant();
    return QVariant::fromValue<qulonglong>(m_readOffset);
}

bool NSFileInputStream::setProperty(const QVariant& property, const QString& key) {
    if (key != QLatin1String(kFileCurrentOffsetKey)) return false;
    // A number that counts bytes; text that reads as one is not a number.
    bool ok = false;
    const qlonglong offset = property.toLongLong(&ok);
    if (!ok || offset < 0 || property.typeId() == QMetaType::QString) return false;
    m_readOffset = static_cast<uint64_t>(offset);
    return true;
}

qint64 NSFileInputStream::bytesAvailable() const {
    if (isAtEnd()) return 0;
    // isAtEnd has ruled out a negative length and a count at or past it, so the subtraction cannot
    // wrap: length 100 with 30 read gives 70.
    return static_cast<qint64>(static_cast<uint64_t>(m_length) - m_readOffset);
}

qint64 NSFileInputStream::readData(char* data, qint64 maxSize) {
    return read(reinterpret_cast<uint8_t*>(data), maxSize);
}
