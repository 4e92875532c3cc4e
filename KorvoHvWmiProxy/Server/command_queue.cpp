#include "KorvoHvWmiProxy/Server/command_queue.h"

namespace wmiproxy {

CWmiProxyCommandQueue::CWmiProxyCommandQueue()
    : count_(synch::CWinUnnamedSemaphore::Create(0)), lock_(synch::CCriticalSection::Create()) {}

void CWmiProxyCommandQueue::Push(std::shared_ptr<CWmiProxyCommand> command) {
    {
        synch::CScopedLock guard(lock_);
        items_.push_back(std::move(command));
    }
    count_->Unlock();
}

std::shared_ptr<CWmiProxyCommand> CWmiProxyCommandQueue::Pop(std::int32_t milliseconds) {
    if (!count_->TryLock(milliseconds)) return nullptr;
    synch::CScopedLock guard(lock_);
    std::shared_ptr<CWmiProxyCommand> command = std::move(items_.front());
    items_.pop_front();
    return command;
}

std::size_t CWmiProxyCommandQueue::Size() const {
    synch::CScopedLock guard(lock_);
    return items_.size();
}

}  // namespace wmiproxy
