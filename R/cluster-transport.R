# The messages between this R session and the workers of a `parallel`
# cluster: every send and receive of the cluster code goes through this file,
# so that another transport can replace it in one place (R/backend-future.R
# is the other one: futures of any plan).
#
# Why parallel's public calls (clusterCall(), clusterApply(), clusterEvalQ(),
# ...) are not enough, even with every task cut into short waves, so that
# this file uses the node-level calls behind them (sendCall() and
# recvResult(), unexported, looked up once per call) and the nodes'
# connections (`node$con`, a field of parallel's node objects):
# - Draining after an interrupt or a time limit. Each public call sends
#   before it receives, and none only receives. A call stopped between the
#   sends and the receives leaves its answers on the connections, and the
#   next public call reads them as its own (after an interrupted gpc_power(),
#   clusterCall(cl, function() "ok") answered TRUE). Reading what is owed
#   without sending anything needs recvResult(). A wave only bounds how
#   many answers are owed; it does not read them.
# - A dead worker named within 2 s, whatever the others are doing. The
#   public calls receive node by node, blocking on each; a closed
#   connection then gives parallel's unclassed "error reading from
#   connection" without the node's number, and the answers of the nodes
#   after it stay unread, out of step. Naming the worker
#   (korvat_error_cluster_worker) and keeping the survivors in step needs a
#   wait on every node's connection at once (socketSelect() on `node$con`)
#   and a receive per node.
# - korvat_error_cluster_broken on the next call. A node whose stream may
#   be cut is booked by its connection's identity (the "conn_id" of
#   `node$con`), so that no later call reads a stream out of step.
# - No message cut in half by a time limit. sendCall() serialises to the
#   connection piece by piece, so a time limit (which R checks while it
#   waits on a socket) could stop it midway; on socket nodes the message
#   ("EXEC", as sendCall() writes it) is serialised first and written in
#   one piece.
# Those are the guarantees of ?korvat_cluster (tested in
# tests/testthat/test-cluster.R); they win over the public API. Nodes that
# are not sockets (MPI) take sendCall() and recvResult() as they are.
#
# sendCall() and recvResult() are the calls clusterApply() itself makes and
# work with every kind of node. Waiting is done here, on the nodes' socket
# connections with socketSelect(), a short timeout at a time, so that waits
# stay interruptible and a closed connection (a worker that died) is seen
# within that timeout whatever the other workers are doing.

parallel_node_call <- function(name) {
  f <- tryCatch(utils::getFromNamespace(name, "parallel"), error = function(e) NULL)
  if (!is.function(f))
    abort(class = "korvat_error_cluster", sprintf(paste0(
      "this version of the parallel package has no node-level `%s`, which korvat's cluster ",
      "calls use; run the call without `cluster`"), name))
  f
}

# On a socket node the message is the one sendCall() writes (an "EXEC"
# message of parallel's workers), serialised here first and written in one
# piece: a time limit, which R checks while it waits on a socket whatever
# suspendInterrupts() says, then either comes before the first byte or not at
# all for a message the socket takes at once, where serialize() to the
# connection writes piece by piece and could be stopped halfway through a
# message, leaving a stream the worker cannot read any more.
node_send <- function(node, fun, args) {
  if (!inherits(node, c("SOCKnode", "SOCK0node")) || !inherits(node$con, "sockconn"))
    return(parallel_node_call("sendCall")(node, fun, args))
  message <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = NULL),
                  tag = NULL)
  bytes <- serialize(message, NULL, xdr = !inherits(node, "SOCK0node"))
  writeBin(bytes, node$con)
  invisible()
}
node_receive <- function(node) parallel_node_call("recvResult")(node)

# Seconds a wait lasts before it looks again. socketSelect() itself sees
# neither Ctrl-C on every platform nor a time limit of setTimeLimit(): each
# wait ends with the check a scan makes between its waves.
poll_interval <- 0.25

# Seconds of pause between a worker's first bytes and reading its answer
# (see remote_stream()): with it a time limit stopped 12 of 12 trials of
# gpc_power() on two workers between answers, without it 8 of 12. A long
# answer can still be cut; its node is then booked as broken.
answer_pause <- 0.003

check_interrupt <- function() .Call(`_korvat_cpp_housekeeping`, check_interrupt_task)
check_interrupt_task <- list(task = "check_interrupt")

# Answers each node still owes this process, across calls: a call interrupted
# while its workers compute leaves their answers on the connection, and the
# next exchange on that node must read them first or it would take them for
# its own. Keyed by the node's connection; nodes without one (MPI) are
# tracked within a call only.
owed_answers <- new.env(parent = emptyenv())

# Nodes whose connection was lost: the next call on a cluster holding one
# stops with korvat_error_cluster_broken rather than write to a dead worker.
broken_nodes <- new.env(parent = emptyenv())

node_key <- function(node) {
  con <- node$con
  if (inherits(con, "connection")) paste0("con", as.integer(con)) else NULL
}

# The count is kept with the connection's own identity (see connection_id()):
# a new cluster on a reused connection number owes nothing.
owed <- function(node) {
  key <- node_key(node)
  if (is.null(key) || !exists(key, envir = owed_answers, inherits = FALSE)) return(0L)
  entry <- get(key, envir = owed_answers)
  if (!identical(entry$id, connection_id(node))) return(0L)
  entry$k
}

owe <- function(node, by) {
  key <- node_key(node)
  if (is.null(key)) return(invisible())
  k <- max(owed(node) + by, 0L)
  if (k == 0L) {
    if (exists(key, envir = owed_answers, inherits = FALSE)) rm(list = key, envir = owed_answers)
  } else assign(key, list(id = connection_id(node), k = k), envir = owed_answers)
  invisible()
}

# Books a node as lost: nothing more is owed by it, and the cluster is broken.
mark_broken <- function(node) {
  owe(node, -owed(node))
  key <- node_key(node)
  if (!is.null(key)) assign(key, connection_id(node), envir = broken_nodes)
  invisible()
}

# A connection number is reused once its connection is closed: the mark
# holds the connection's own identity, so a new cluster on the same number
# is not taken for the broken one.
connection_id <- function(node) attr(node$con, "conn_id")

is_broken <- function(node) {
  key <- node_key(node)
  if (is.null(key) || !exists(key, envir = broken_nodes, inherits = FALSE)) return(FALSE)
  if (identical(get(key, envir = broken_nodes), connection_id(node))) return(TRUE)
  rm(list = key, envir = broken_nodes)
  FALSE
}

is_socket_node <- function(node) inherits(node$con, "sockconn")

# Which of `workers` have an answer (or a closed connection) to read, waiting
# at most `timeout` seconds for the first. Nodes that are not sockets cannot
# be polled: they count as ready, and reading them blocks.
ready_workers <- function(cluster, workers, timeout) {
  if (!length(workers)) return(integer())
  sock <- vapply(workers, function(w) is_socket_node(cluster[[w]]), TRUE)
  if (!all(sock)) return(workers[!sock][1L])
  cons <- lapply(workers, function(w) cluster[[w]]$con)
  ready <- tryCatch(socketSelect(cons, timeout = timeout), error = function(e) {
    if (is_time_limit(e)) stop(e)
    rep(TRUE, length(cons))
  })
  check_interrupt()
  workers[ready]
}

node_ready <- function(node, timeout) {
  if (!is_socket_node(node)) return(TRUE)
  ready <- isTRUE(tryCatch(socketSelect(list(node$con), timeout = timeout), error = function(e) {
    if (is_time_limit(e)) stop(e)
    TRUE
  }))
  check_interrupt()
  ready
}

# Sends one message and books its answer as owed; an interrupt can neither
# cut the message in half (the worker could not read the stream any more) nor
# come between sending and booking. A send that fails (a lost connection, or
# a time limit reached while the socket would not take the message) may have
# left part of a message on the stream: the node is booked as broken.
node_post <- function(node, fun, args) {
  check_interrupt()
  suspendInterrupts({
    sent <- tryCatch({
      node_send(node, fun, args)
      TRUE
    }, error = function(e) e)
    if (isTRUE(sent)) owe(node, 1L) else mark_broken(node)
  })
  if (!isTRUE(sent)) stop(sent)
  invisible()
}

# Receives one answer and books it in one step that an interrupt cannot
# split: either the answer is still owed and on the connection, or it has
# been read and is no longer owed. Waiting for it stays interruptible. A
# connection that fails marks the node broken.
node_collect <- function(node) {
  while (!node_ready(node, poll_interval)) NULL
  check_interrupt()
  suspendInterrupts({
    answer <- tryCatch(node_receive(node), error = function(e) e)
    if (inherits(answer, "error")) mark_broken(node) else owe(node, -1L)
  })
  if (inherits(answer, "error")) stop(answer)
  answer
}

# Reads and drops the answers the nodes of `workers` still owe, for at most
# `wait` seconds in all; returns the workers whose connection failed. What is
# not ready by then stays owed (settle_cluster() reads it on the next call).
drain_workers <- function(cluster, workers, wait) {
  deadline <- Sys.time() + wait
  lost <- integer()
  repeat {
    due <- workers[vapply(workers, function(w) owed(cluster[[w]]) > 0L, TRUE)]
    due <- setdiff(due, lost)
    left <- as.numeric(deadline - Sys.time(), units = "secs")
    if (!length(due) || left <= 0) break
    for (w in ready_workers(cluster, due, min(left, poll_interval))) {
      ok <- tryCatch({
        node_collect(cluster[[w]])
        TRUE
      }, error = function(e) if (is_time_limit(e)) stop(e) else FALSE)
      if (!ok) lost <- c(lost, w)
    }
  }
  lost
}

# A worker's answer that is a condition of this package raised on the worker
# (see cluster_task()): raised again here with its class.
worker_condition <- function(x) {
  if (inherits(x, "korvat_worker_condition")) x$condition else NULL
}

