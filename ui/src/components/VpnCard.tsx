// The connection state, the node it uses or will use, and the one
// connect/disconnect button.
import { LoaderCircle, Server, Wifi, WifiOff } from 'lucide-react';
import type { NodeInfo } from '../commandTypes';
import { NodeDetails } from './NodeDetails';

interface Props {
  isConnected: boolean;
  loading: boolean;
  nodeError: string;
  currentNode: NodeInfo | null;
  selectedNode: NodeInfo | null;
  onConnect: () => void;
  onSelectNode: () => void;
}

export function VpnCard(props: Props) {
  const { isConnected, loading, nodeError, currentNode, selectedNode, onConnect, onSelectNode } = props;
  const state = isConnected ? 'connected' : nodeError ? 'failed' : 'idle';
  const node = isConnected ? currentNode : selectedNode;

  let message: string;
  if (isConnected) message = `已连接到 ${currentNode?.group_name ?? '节点'}`;
  else if (nodeError) message = nodeError;
  else message = selectedNode ? '已选择节点，点击连接开始' : '未选择节点，系统将自动分配最优节点';

  let label: string;
  let tone: string;
  if (isConnected) [label, tone] = ['断开连接', 'danger'];
  else if (nodeError) [label, tone] = ['无法连接', 'grey'];
  else if (selectedNode) [label, tone] = ['开始连接', 'primary'];
  else [label, tone] = ['智能匹配', 'primary'];

  // The heading of the node box, with or without the way to pick a node.
  const nodeBoxHead = (canPick: boolean) => (
    <div className="node-box-head">
      <h3>
        <Server size={14} aria-hidden="true" />
        节点信息
      </h3>
      {canPick && (
        <button type="button" className="link-button" onClick={onSelectNode}>
          选择节点
        </button>
      )}
    </div>
  );

  return (
    <section className="card home-card vpn-card" data-testid="vpn-card" data-state={state}>
      <div className="vpn-title">
        <span className={`dot pulse ${state}`} />
        <h2>VPN 连接</h2>
        <span className={`vpn-status ${state}`} data-testid="vpn-status">
          {isConnected ? '已连接' : nodeError ? '连接失败' : '未连接'}
        </span>
      </div>

      <div className="vpn-hero">
        <div className={`vpn-icon ${state}`}>
          {isConnected ? <Wifi size={34} aria-hidden="true" /> : <WifiOff size={34} aria-hidden="true" />}
        </div>
        <p className={`vpn-message ${state}`} data-testid="vpn-message">
          {message}
        </p>
      </div>

      {node ? (
        <div className="node-box" data-testid="node-box">
          {nodeBoxHead(!isConnected)}
          <p className="node-caption">{isConnected ? '当前节点（已连接）' : '已选择节点（待连接）'}</p>
          <p className="node-name" data-testid="node-name">
            {node.group_name}
          </p>
          <NodeDetails node={node} />
        </div>
      ) : (
        !nodeError && (
          <div className="node-box placeholder" data-testid="node-placeholder">
            {nodeBoxHead(true)}
            <p className="node-caption">未选择节点 / 未手动选择时，系统将在连接时自动为你分配最优节点。</p>
          </div>
        )
      )}

      <button
        type="button"
        className={`button connect-button ${tone}`}
        data-testid="connect-button"
        disabled={loading || (!!nodeError && !isConnected)}
        onClick={onConnect}
      >
        {loading ? (
          <>
            <LoaderCircle size={16} className="spin" aria-hidden="true" />
            处理中...
          </>
        ) : (
          label
        )}
      </button>
    </section>
  );
}
