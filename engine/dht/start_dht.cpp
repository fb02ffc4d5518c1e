/*
 * Starts a node in two stages. start_dht does what needs no swarm (the Tor probe, the identity,
 * the protocols, the seeds), then creates the swarm and hands it to finish_start on the swarm's
 * strand. There the node listens, dials its seeds and moves the swarm into the network loop's
 * state. The returned DhtNode keeps the opposite ends of the loop's two channels and a shared
 * LoopStop, so after the start it reaches the swarm through the loop.
 */
#include "engine/dht/start_dht.hpp"

#include "common/async/spawn.hpp"
#include "engine/dht/advertise_ip.hpp"
#include "engine/dht/dht_logger.hpp"
#include "engine/dht/gossip_topics.hpp"
#include "engine/dht/identity.hpp"
#include "engine/dht/network_loop.hpp"
#include "engine/tor_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quibex::engine {

namespace asio = boost::asio;

namespace {

// Gossip messages up to 2 MiB: a chunk response carries a whole chunk in Base64.
constexpr std::size_t kMaxGossipMessage = 2'097'152;

using dht_log::logger;

using SeedPeers = std::vector<std::pair<p2p::PeerId, p2p::Multiaddr>>;

// The composed behaviour, and the relayed transport that shares its state with the relay
// client member.
struct NodeProtocols {
  std::unique_ptr<EngineBehaviour> behaviour;
  // start_dht adds this to the swarm built around the behaviour above; the two must end up in the
  // same swarm.
  std::unique_ptr<p2p::Transport> relay_transport;
};

// A gossip topic that cannot be joined is the one failure returned from here. No swarm exists yet,
// so there is no listener to close.
EngineResult<NodeProtocols> build_node_protocols(const p2p::Keypair& identity, PrivacyMode mode,
                                                 const Timings& timings,
                                                 std::optional<std::filesystem::path> chunk_folder) {
  const auto local_peer = p2p::PeerId::from_public_key(identity.public_key());
  p2p::kad::Config kademlia;
  kademlia.query_timeout = timings.real(timings.kademlia_query_timeout);
  // Ties the store to the published constant: a smaller bound here would refuse values that
  // callers sized by kLargestRecordValue.
  kademlia.store.max_value_bytes = kLargestRecordValue;

  p2p::identify::Config identify;
  identify.protocol_version = "/quibex/1.0.0";
  identify.interval = timings.real(timings.identify_interval);

  p2p::gossipsub::Config gossip;
  // A chunk of 262,144 bytes becomes 349,528 characters in Base64, which leaves ample room for the
  // rest of the message.
  gossip.max_transmit_size = kMaxGossipMessage;
  gossip.heartbeat_interval = timings.real(timings.gossip_heartbeat);
  auto gossipsub = std::make_unique<p2p::gossipsub::Behaviour>(identity, gossip);
  for (const auto topic : kGossipTopics) {
    auto joined = gossipsub->subscribe(std::string(topic));
    if (!joined) return engine_error(joined.error().debug());
  }

  auto rendezvous = std::make_unique<RendezvousBehaviour>(identity);
  // A hole punch would show the peer this node's own address: only mode Normal may do it.
  std::unique_ptr<DcutrBehaviour> dcutr;
  if (mode == PrivacyMode::Normal) dcutr = std::make_unique<DcutrBehaviour>(local_peer);

  // AutoNAT asks other nodes to dial this one back at its own address, so in the privacy modes the
  // pointer stays null.
  std::unique_ptr<AutonatBehaviour> autonat;
  if (mode == PrivacyMode::Normal) {
    logger()->info("[dht] AutoNAT enabled (normal mode)");
    autonat = std::make_unique<AutonatBehaviour>(local_peer);
  } else {
    logger()->info("[dht] AutoNAT disabled (privacy mode)");
  }
  auto relay = p2p::relay::make_client(local_peer);
  auto behaviour = std::make_unique<EngineBehaviour>(
      std::make_unique<KademliaBehaviour>(kademlia), std::move(gossipsub),
      std::make_unique<p2p::identify::Behaviour>(identify), std::make_unique<p2p::ping::Behaviour>(),
      std::move(rendezvous), std::move(relay.behaviour), std::move(dcutr), std::move(autonat),
      build_chunk_behaviour(timings, std::move(chunk_folder)));
  // The transport travels beside the behaviour because it can be added only once the swarm exists.
  return NodeProtocols{std::move(behaviour), std::move(relay.transport)};
}

// What listening gave: the port taken, and the address to announce once the listener reports
// it, when the port was left to the system.
struct Listening {
  std::uint16_t port = 0;
  // Set only in mode Normal with a listen_port of 0.
  std::optional<std::string> deferred_ip;
};

// Listens on all interfaces and, in mode Normal, fixes the announced address.
EngineResult<Listening> listen_and_announce(EngineSwarm& swarm, const DhtStartOptions& options,
                                            const std::string& listen_text) {
  const auto peer = swarm.local_peer_id().to_string();
  const auto mode = options.privacy_mode;
  if (mode == PrivacyMode::Tor) {
    logger()->info("[dht] TOR mode: peer_id={} (no direct TCP, Tor not yet implemented)", peer);
  }
  auto listen_address = p2p::Multiaddr::parse(listen_text);
  if (!listen_address) return engine_error(listen_address.error());
  auto listener = swarm.listen_on(*listen_address);
  if (!listener) return engine_error(listener.error().display());
  // The listener's own port comes first, since it differs from the option when that is 0; the
  // option is the fallback when the listener reports none.
  Listening listening{swarm.core().listener_port(*listener).value_or(options.listen_port), std::nullopt};

  if (mode == PrivacyMode::RelayOnly) {
    logger()->info("[dht] RELAY-ONLY mode: peer_id={} (no external IP advertised)", peer);
  }
  // The privacy modes leave here, before an address is even resolved, so they get neither an
  // external address nor a deferred one.
  if (mode != PrivacyMode::Normal) return listening;

  const auto ip = resolve_advertise_ip();
  // With port 0 the address built below would end in /tcp/0, which nobody can dial. Only the IP is
  // handed on, to be joined with the real port later; a fixed port such as 4001 is announced at
  // once.
  if (options.listen_port == 0) {
    logger()->info("[dht] NORMAL mode: peer_id={} advertise_ip={} listen_port=dynamic (deferred)", peer, ip);
    listening.deferred_ip = ip;
    return listening;
  }
  auto external = p2p::Multiaddr::parse("/ip4/" + ip + "/tcp/" + std::to_string(options.listen_port));
  if (!external) return engine_error(external.error());
  swarm.add_external_address(*external);
  logger()->info("[dht] NORMAL mode: peer_id={} advertise_ip={} listen_port={}", peer, ip, options.listen_port);
  return listening;
}

// The bootstrap addresses that parse and name their peer (the last /p2p/ part), in order.
SeedPeers seeds_of(const std::vector<std::string>& bootstrap_addresses) {
  SeedPeers seeds;
  for (const auto& text : bootstrap_addresses) {
    auto address = p2p::Multiaddr::parse(text);
    // Unusable entries are skipped without an error, so a list with no usable address gives no
    // seeds and the node still starts.
    if (!address) continue;
    auto seed = address->peer_id();
    if (!seed) continue;
    // Repeats are kept: a peer listed with two addresses appears twice, and both are dialled at
    // the start.
    seeds.emplace_back(*seed, *address);
  }
  return seeds;
}

// A privacy mode shows this node's address to nobody but the seeds it was given: everyone
// else is dialled through a relay.
p2p::DialPolicy dial_policy_of(PrivacyMode mode, const SeedPeers& seeds) {
  p2p::DialPolicy policy;
  if (mode == PrivacyMode::Normal) return policy;
  policy.relayed_only = true;
  // The seeds have to stay directly reachable, because the relayed dials to all other peers go
  // through them.
  policy.direct_exceptions = seeds;
  return policy;
}

// Everything that touches the swarm, on its strand. On failure the swarm (and its listener)
// is gone before this returns. (Optional only because a task's result crossing co_spawn must
// be default-constructible.)
asio::awaitable<std::optional<EngineResult<DhtNode>>> finish_start(std::unique_ptr<EngineSwarm> swarm, DhtStartOptions options,
                                                    SeedPeers seeds, std::shared_ptr<const Timings> timings,
                                                    bool tor_available) {
  const auto listen_text = "/ip4/0.0.0.0/tcp/" + std::to_string(options.listen_port);
  auto listening = listen_and_announce(*swarm, options, listen_text);
  if (!listening) {
    // The swarm is a parameter and lives in the coroutine's frame, which can outlast the
    // co_return. Resetting it here closes the listener while still on the strand.
    swarm.reset();
    co_return EngineResult<DhtNode>(fail(std::move(listening).error()));
  }

  // The results are dropped: a seed whose dial does not start must not keep the node from
  // starting.
  for (const auto& [seed, address] : seeds) (void)swarm->dial(p2p::DialOpts::to_address(address));

  auto name = p2p::rendezvous::Namespace::make(rendezvous_namespace());
  if (!name) {
    swarm.reset();
    co_return EngineResult<DhtNode>(engine_error(std::move(name).error()));
  }

  auto [command_sender, command_receiver] = async::make_channel<DhtCommand>(kCommandChannelCapacity);
  auto [gossip_sender, gossip_receiver] = async::make_channel<PubsubMessage>(kGossipChannelCapacity);

  // Read now, because the next statement moves the swarm away.
  const auto peer_id = swarm->local_peer_id();
  LoopState state(std::move(swarm), std::move(*name), std::move(command_receiver), std::move(gossip_sender), timings);
  state.seed_peers = seeds;
  // Keyed by peer, unlike seed_peers: for a seed listed with two addresses the later one replaces
  // the earlier.
  for (const auto& [seed, address] : seeds) state.relay_addrs.insert_or_assign(seed, address);
  // The remaining fields must be filled before the state is moved into the loop below.
  state.deferred_advertise_ip = std::move(listening->deferred_ip);
  state.privacy_mode = options.privacy_mode;

  // The waker is taken from the swarm while this function still holds the state. Loop and node
  // share the LoopStop, which lets the node end a loop that runs detached.
  auto loop_stop = std::make_shared<LoopStop>(state.swarm->core().remote_waker());
  auto strand = co_await asio::this_coro::executor;
  async::spawn_detached(strand, run_network_loop(std::move(state), loop_stop), "network loop");

  // The client gets the strand as its loop executor, so its chunk requests run beside the loop.
  DhtNode node{{listen_text}, DhtClient(std::move(command_sender), timings, strand), peer_id, std::move(gossip_receiver),
               tor_available, std::move(loop_stop)};
  node.bound_port = listening->port;
  co_return EngineResult<DhtNode>(std::move(node));
}

}  // namespace

std::string rendezvous_namespace() { return "quibex"; }

// Without a data folder there is no chunk folder either, the case that serve_chunk_request answers
// with "no chunks directory".
std::optional<std::filesystem::path> chunks_dir_of(std::optional<std::filesystem::path> data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / "chunks";
}

asio::awaitable<EngineResult<DhtNode>> start_dht(DhtStartOptions options, std::shared_ptr<const Timings> timings) {
  logger()->info("[dht] starting with privacy_mode={} listen_port={}", to_string(options.privacy_mode),
                 options.listen_port);
  bool tor_available = false;
  if (options.privacy_mode == PrivacyMode::Tor) {
    const auto port = options.tor_socks_port.value_or(kDefaultTorSocksPort);
    // The outcome is only recorded: without a proxy the start goes on, with a warning and
    // tor_available left false.
    tor_available = co_await probe_tor_socks(port);
    if (tor_available) {
      logger()->info("[dht] Tor SOCKS5 proxy available at port {}", port);
    } else {
      logger()->warn("[dht] Tor SOCKS5 proxy NOT available at port {} - connections may fail", port);
    }
  }

  auto identity = load_or_create_identity(options.data_dir);
  if (!identity) co_return fail(std::move(identity).error());

  auto protocols = build_node_protocols(*identity, options.privacy_mode, *timings, chunks_dir_of(options.data_dir));
  if (!protocols) co_return fail(std::move(protocols).error());
  p2p::SwarmConfig config;
  config.idle_connection_timeout = timings->real(timings->idle_connection_timeout);
  // The same list feeds the dial policy and the first dials, so the direct exceptions of a privacy
  // mode are exactly the seeds dialled at the start.
  auto seeds = seeds_of(options.bootstrap_addresses);
  config.dial_policy = dial_policy_of(options.privacy_mode, seeds);
  auto executor = co_await asio::this_coro::executor;
  // Moves the identity into the swarm, so whatever reads it, as the protocols do, has to come
  // earlier.
  auto swarm = std::make_unique<EngineSwarm>(std::move(*identity), executor, config, std::move(protocols->behaviour));
  swarm->core().add_transport(std::move(protocols->relay_transport));
  // Fetched before the swarm is moved into finish_start.
  auto strand = swarm->executor();
  auto finishing = finish_start(std::move(swarm), std::move(options), std::move(seeds), std::move(timings), tor_available);
  // The rest of the start runs on the strand; this coroutine waits and resumes on its own
  // executor.
  auto node = co_await asio::co_spawn(strand, std::move(finishing), asio::use_awaitable);
  // Each co_return of finish_start fills the optional, so it can be dereferenced unchecked.
  co_return std::move(*node);
}

}  // namespace quibex::engine
