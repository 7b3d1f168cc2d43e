// The overlay list for a manual choice of node.
import { Check, LoaderCircle, RefreshCw, X } from 'lucide-react';
import type { NodeInfo } from '../commandTypes';
import { NodeDetails } from './NodeDetails';

interface Props {
  isOpen: boolean;
  onClose: () => void;
  availableNodes: NodeInfo[];
  selectedNode: NodeInfo | null;
  currentNode: NodeInfo | null;
  isConnected: boolean;
  loading: boolean;
  error: string;
  onSelectNode: (node: NodeInfo) => void;
  onRefresh: () => void;
}

export function NodePicker(props: Props) {
  const { isOpen, onClose, availableNodes, selectedNode, currentNode, isConnected, loading, error } = props;
  if (!isOpen) return null;
  return (
    // A click on the overlay outside the panel does nothing.
    <div className="overlay" data-testid="node-picker">
      <div className="dialog picker-panel" role="dialog" aria-modal="true" aria-label="选择节点">
        <div className="picker-head">
          <h2>选择节点</h2>
          <button
            type="button"
            className="icon-button"
            title="刷新"
            aria-label="刷新"
            data-testid="picker-refresh"
            disabled={loading}
            onClick={props.onRefresh}
          >
            <RefreshCw size={18} className={loading ? 'spin' : undefined} />
          </button>
          <button type="button" className="icon-button" title="关闭" aria-label="关闭" data-testid="picker-close" onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <p className="picker-note">未选择节点时将智能匹配最佳线路。</p>
        <div className="picker-list">
          {availableNodes.length === 0 &&
            (loading ? (
              <div className="picker-empty">
                <LoaderCircle size={18} className="spin" aria-hidden="true" />
                正在加载节点列表...
              </div>
            ) : error ? (
              <div className="picker-empty error" data-testid="picker-error">
                <span>{error}</span>
                <button type="button" className="link-button" onClick={props.onRefresh}>
                  点击重试
                </button>
              </div>
            ) : (
              <div className="picker-empty">暂无可用节点</div>
            ))}
          {availableNodes.map((node) => {
            const chosen = selectedNode?.group_id === node.group_id;
            const current = isConnected && currentNode?.group_id === node.group_id;
            const badge = current ? '当前连接' : chosen ? '已选择' : '';
            return (
              <button
                type="button"
                key={node.group_id}
                className={`picker-row${chosen ? ' chosen' : ''}`}
                data-testid="picker-row"
                data-group-id={node.group_id}
                onClick={() => props.onSelectNode(node)}
              >
                <span className="picker-row-main">
                  <span className="picker-row-title">
                    <span className="node-name">{node.group_name}</span>
                    {badge && <span className={`badge${current ? ' current' : ''}`}>{badge}</span>}
                  </span>
                  <NodeDetails node={node} />
                </span>
                {chosen && <Check size={18} className="picker-check" aria-hidden="true" />}
              </button>
            );
          })}
        </div>
      </div>
    </div>
  );
}
