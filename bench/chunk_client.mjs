// The JavaScript side of chunk_bench: fetches chunks from one seed over one connection, one
// request after another, with the reference peer's own libp2p node and chunk client.
//   node chunk_client.mjs <reference peer folder> <seed multiaddr> <count> <runs> <id>...
// Prints one JSON line: {"chunks_per_second": best of the runs} or {"error": text}.
import { join } from 'node:path'

const [dir, target, countText, runsText, ...ids] = process.argv.slice(2)
const lib = (name) => import(join(dir, 'lib', name))

try {
  await lib('node20.mjs')
  const { buildNode } = await lib('node.mjs')
  const { loadOrCreateKey } = await lib('util.mjs')
  const { requestChunk } = await lib('chunk.mjs')
  const { multiaddr } = await import(join(dir, 'node_modules', '@multiformats', 'multiaddr', 'dist', 'src', 'index.js'))
  const { key } = await loadOrCreateKey(undefined)
  const node = await buildNode({ privateKey: key, listen: ['/ip4/127.0.0.1/tcp/0'], agent: 'quibex-chunk-bench' })
  await node.start()
  const connection = await node.dial(multiaddr(target), { signal: AbortSignal.timeout(10_000) })
  const peer = connection.remotePeer
  const fetch = async (id) => {
    const { response } = await requestChunk(node, peer, id, { signal: AbortSignal.timeout(90_000) })
    if (!response.found || response.data.length !== 262144) throw new Error(`chunk ${id}: ${JSON.stringify(response.error)}`)
  }
  await fetch(ids[0])
  let best = 0
  for (let run = 0; run < Number(runsText); run++) {
    const started = process.hrtime.bigint()
    for (let i = 0; i < Number(countText); i++) await fetch(ids[i % ids.length])
    const seconds = Number(process.hrtime.bigint() - started) / 1e9
    best = Math.max(best, Number(countText) / seconds)
  }
  process.stdout.write(JSON.stringify({ chunks_per_second: best }) + '\n')
  await node.stop()
} catch (err) {
  process.stdout.write(JSON.stringify({ error: String(err?.message ?? err) }) + '\n')
}
process.exit(0)
