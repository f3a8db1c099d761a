// Stand-in for the projection of Windows.Storage.Streams: the byte buffers
// the Bluetooth APIs exchange, and the reader and writer that copy bytes in
// and out of them.
#pragma once

#include <cstdint>

#include <winrt/base.h>

namespace winrt::Windows::Storage::Streams {

struct IBuffer : Foundation::IInspectable {
    WINRT_SIM_HANDLE(IBuffer)
    std::uint32_t Capacity() const;
    std::uint32_t Length() const;
    // Must not exceed Capacity (hresult_invalid_argument).
    void Length(std::uint32_t value) const;
    // The buffer's own bytes, in place (C++/WinRT's extension through
    // IBufferByteAccess): Capacity of them, the first Length the data; valid
    // while the buffer lives.
    std::uint8_t* data() const;
};

struct DataReader : Foundation::IInspectable {
    WINRT_SIM_HANDLE(DataReader)
    // A null buffer throws hresult_invalid_argument.
    static DataReader FromBuffer(IBuffer const& buffer);
    std::uint32_t UnconsumedBufferLength() const;
    std::uint8_t ReadByte() const;
    // Fills exactly value.size() bytes; reading past the end throws
    // hresult_out_of_bounds and consumes nothing.
    void ReadBytes(array_view<std::uint8_t> value) const;
};

struct DataWriter : Foundation::IInspectable {
    WINRT_SIM_HANDLE(DataWriter)
    DataWriter();
    void WriteByte(std::uint8_t value) const;
    void WriteBytes(array_view<std::uint8_t const> value) const;
    // Everything written so far; the writer is empty afterwards.
    IBuffer DetachBuffer() const;
};

} // namespace winrt::Windows::Storage::Streams
