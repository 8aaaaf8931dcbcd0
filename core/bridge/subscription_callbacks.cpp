// The subscription callbacks: subscribe and unsubscribe.

#include <exception>
#include <nlohmann/json.hpp>

#include "base/bytes_literal.h"
#include "base/logging.h"
#include "bridge/callbacks.h"
#include "bridge/engine_args.h"
#include "bridge/feed_messages.h"
#include "bridge/handoffs.h"
#include "live/live_feed.h"
#include "mqtt/mqtt5_props.h"

namespace bridge {

// The properties text is made for every subscribe, because both the INFO line and the record carry
// it, not only the live feed. The live-feed message is sent on this thread through feed, which
// logs its own failure.
void onsubscribe(const char* username, std::size_t username_len, const char* clientid,
                 std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
                 int sqos, int packetid, double time_stamp,
                 const mqttbroker_properties* properties) {
    try {
        const std::string user = base::topic_text(view_of(username, username_len));
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        const std::string props = mqtt::properties_text(properties, id);
        const std::string topic = base::topic_text(view_of(topic_name, topic_name_len));
        if (live::live_feed::listening())
            feed(subscribe_message(user, id, topic, sqos, time_stamp, props));
        base::logger_p->info("SUBSCRIBE: Clientid:{} subscribed to Topic:{}, QoS:{}, Properties:{}",
                             id, topic, sqos, props);
        // The subscription options come from the properties when the engine passes them and are 0
        // when it passes none.
        const int options = properties ? properties->subscription_options : 0;
        queue_record(events::SubscribeEvent{id, user, topic, sqos, packetid,
                                            events::current_broker_time(), props, options});
    } catch (const std::exception& e) {
        // Any exception from the conversions, the log line or the queue is logged here, so the
        // engine's callback still returns normally and no record is queued.
        LOGP_ERROR("{}", e.what());
    }
}

// Unlike onsubscribe, this sends no live-feed message and carries no properties. The engine's time
// stamp is ignored, and the record takes the broker's current time.
void onunsub(const char* username, std::size_t username_len, const char* clientid,
             std::size_t clientid_len, const char* topic_name, std::size_t topic_name_len,
             int packetid, double) {
    try {
        const std::string user = base::topic_text(view_of(username, username_len));
        const std::string id = base::topic_text(view_of(clientid, clientid_len));
        const std::string topic = base::topic_text(view_of(topic_name, topic_name_len));
        base::logger_p->info("UNSUBSCRIBE: Clientid:{} unsubscribed from Topic:{}", id, topic);
        queue_record(
            events::UnsubscribeEvent{id, user, topic, packetid, events::current_broker_time()});
    } catch (const std::exception& e) {
        LOGP_ERROR("{}", e.what());
    }
}

}  // namespace bridge
