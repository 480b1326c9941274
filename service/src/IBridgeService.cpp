/*
 * Holds the process-wide service pointer in an atomic, so threads may read it while another sets
 * it.
 */
#include "IBridgeService.h"

#include <atomic>

namespace pv {
namespace {
std::atomic<IBridgeService*> g_service{nullptr};
}

IBridgeService* GetGlobalBridgeService() { return g_service.load(); }
void SetGlobalBridgeService(IBridgeService* service) { g_service.store(service); }

}  // namespace pv
