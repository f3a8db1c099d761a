// Buffers, and the reader and writer that copy bytes in and out of them.
#include "internal.h"

namespace winrt_sim::detail {

namespace {

// Reads the buffer's bytes in place: a buffer's bytes never change, only its
// Length, and the reader takes the Length it has when the reader is made.
class ReaderObject final : public Object {
public:
    explicit ReaderObject(std::shared_ptr<Object> buffer)
        : buffer(std::move(buffer)), bytes(static_cast<BufferObject const&>(*this->buffer).bytes.data()),
          size(static_cast<BufferObject const&>(*this->buffer).length) {}
    std::shared_ptr<Object> const buffer;
    std::uint8_t const* const bytes;
    std::size_t const size;
    std::size_t position = 0;
};

class WriterObject final : public Object {
public:
    Bytes bytes;
};

Bytes data_of(BufferObject const& buffer) {
    return Bytes(buffer.bytes.begin(), buffer.bytes.begin() + buffer.length);
}

} // namespace

streams::IBuffer buffer_of(Bytes const& bytes) { return make_handle<streams::IBuffer, BufferObject>(bytes); }

} // namespace winrt_sim::detail

namespace winrt_sim {

using namespace detail;

streams::IBuffer make_buffer(Bytes const& bytes) { return buffer_of(bytes); }

Bytes bytes_of(streams::IBuffer const& buffer) {
    if (!buffer) return {};
    return data_of(static_cast<BufferObject const&>(*buffer.sim_object()));
}

} // namespace winrt_sim

namespace winrt::Windows::Storage::Streams {

using namespace winrt_sim::detail;

bool IBuffer::sim_accepts(Object const* object) noexcept { return dynamic_cast<BufferObject const*>(object) != nullptr; }

std::uint32_t IBuffer::Capacity() const {
    return static_cast<std::uint32_t>(call<BufferObject>(*this, Site::BufferCapacity).bytes.size());
}

std::uint32_t IBuffer::Length() const { return call<BufferObject>(*this, Site::BufferLength).length; }

void IBuffer::Length(std::uint32_t value) const {
    auto& buffer = call<BufferObject>(*this, Site::BufferLengthSet, CallArgs::number("value", value));
    if (value > buffer.bytes.size()) throw hresult_invalid_argument();
    buffer.length = value;
}

std::uint8_t* IBuffer::data() const {
    // A buffer's bytes never change in the stand-in; writing through this
    // is for no one.
    return const_cast<std::uint8_t*>(call<BufferObject>(*this, Site::BufferData).bytes.data());
}

bool DataReader::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<ReaderObject const*>(object) != nullptr;
}

DataReader DataReader::FromBuffer(IBuffer const& buffer) {
    enter(Site::ReaderFromBuffer);
    if (!buffer) throw hresult_invalid_argument();
    return make_handle<DataReader, ReaderObject>(buffer.sim_object());
}

std::uint32_t DataReader::UnconsumedBufferLength() const {
    auto& reader = call<ReaderObject>(*this, Site::ReaderUnconsumedBufferLength);
    return static_cast<std::uint32_t>(reader.size - reader.position);
}

std::uint8_t DataReader::ReadByte() const {
    auto& reader = call<ReaderObject>(*this, Site::ReaderReadByte);
    if (reader.position >= reader.size) throw hresult_out_of_bounds();
    return reader.bytes[reader.position++];
}

void DataReader::ReadBytes(array_view<std::uint8_t> value) const {
    auto& reader = call<ReaderObject>(*this, Site::ReaderReadBytes, CallArgs::number("count", value.size()));
    if (value.size() > reader.size - reader.position) throw hresult_out_of_bounds();
    for (auto& b : value) b = reader.bytes[reader.position++];
}

bool DataWriter::sim_accepts(Object const* object) noexcept {
    return dynamic_cast<WriterObject const*>(object) != nullptr;
}

DataWriter::DataWriter() : DataWriter(nullptr) {
    enter(Site::WriterCtor);
    object_ = std::make_shared<WriterObject>();
}

void DataWriter::WriteByte(std::uint8_t value) const {
    call<WriterObject>(*this, Site::WriterWriteByte).bytes.push_back(value);
}

void DataWriter::WriteBytes(array_view<std::uint8_t const> value) const {
    auto& writer = call<WriterObject>(*this, Site::WriterWriteBytes, "bytes=" + hex_bytes(winrt_sim::Bytes(value.begin(), value.end())));
    writer.bytes.insert(writer.bytes.end(), value.begin(), value.end());
}

IBuffer DataWriter::DetachBuffer() const {
    auto& writer = call<WriterObject>(*this, Site::WriterDetachBuffer);
    winrt_sim::Bytes bytes;
    bytes.swap(writer.bytes);
    return buffer_of(bytes);
}

} // namespace winrt::Windows::Storage::Streams
